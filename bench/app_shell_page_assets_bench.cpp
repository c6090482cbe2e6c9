// The embedded page's weight and what serving it costs: for every asset its raw and Brotli sizes
// (counters "raw_bytes", "brotli_bytes", "ratio") and the time to decompress it once per request.
//   build/plain/bench/app_shell_page_assets_bench
#include <benchmark/benchmark.h>

#include <string>

#include "shell/app_config.h"

namespace {

using hollistern::app::shell::build_app_context;
using hollistern::app::shell::decompress_asset;
using hollistern::app::shell::EmbeddedAsset;

void BM_DecompressAsset(benchmark::State& state, const EmbeddedAsset* asset) {
  for (auto _ : state) {
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetLabel(std::string(asset->path));
  state.counters["raw_bytes"] = static_cast<double>(asset->size);
  state.counters["brotli_bytes"] = static_cast<double>(asset->brotli.size());
  state.counters["ratio"] = static_cast<double>(asset->brotli.size()) / static_cast<double>(asset->size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset->size));
}

// One benchmark per asset of the table, labelled with its path.
const bool kRegistered = [] {
  static const auto config = build_app_context();
  for (const auto& asset : config.assets) {
    benchmark::RegisterBenchmark("DecompressAsset", BM_DecompressAsset, &asset)->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
