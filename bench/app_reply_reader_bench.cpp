// Reading the largest reply the daemon sends: a verification image of 1 MiB, which travels as a JSON
// array of numbers (about 3.5 MB of text). Reports time per reply and the peak heap the reading
// needs, counted by replacing the global allocation functions in this binary.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "enclave_client/response.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// The replacement allocation functions are malloc and free, so GCC's pairing check would flag
// the free of a pointer that the program got from new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

constexpr std::size_t kImageBytes = 1024 * 1024;

std::string verification_image_line() {
  std::mt19937 rng(7);
  std::string line = R"({"type":"VerificationImage","image_data":[)";
  for (std::size_t i = 0; i < kImageBytes; ++i) {
    if (i > 0) line += ',';
    line += std::to_string(rng() % 256);
  }
  line += "]}\n";
  return line;
}

void BM_ReadVerificationImageReply(benchmark::State& state) {
  const std::string line = verification_image_line();
  std::size_t peak_growth = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto reply = hollistern::app::parse_enclave_response(line);
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
    peak_growth = std::max(peak_growth, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak_growth) / 1e6;
}
BENCHMARK(BM_ReadVerificationImageReply)->Unit(benchmark::kMillisecond);

}  // namespace
