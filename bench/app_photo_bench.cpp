// A 1 MiB verification photo stored and drawn again through the road the page's commands take: the
// invocation text as the web view hands it over (the arguments the page sent), its one decoding, the
// dispatcher, the enclave client and the real daemon (key store and file), and back to the answer
// text the web view is given. Median and 99th percentile in milliseconds, and the process's peak
// memory. The store is timed with a photo the daemon keeps as received (its bytes are no picture,
// so only the road is measured) and with a decodable PNG of noise (the daemon stamps and re-encodes
// it); the draw with 1 MiB stored as received, the largest answer there is. Beside each, its floor
// in the same run: the same commands with a photo of 16 bytes (the key store, the file and the
// daemon's round trips, with next to no bytes to carry).
// Run it inside the private test environment, which gives the daemon a key store:
//   scripts/test-env -- build/<dir>/bench/app_photo_bench
// The daemon serves only callers named like the application, so the program re-runs itself as a
// copy under that name (see run_as_caller.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "dispatch/dispatcher.h"
#include "dispatch/page_message.h"
#include "dispatch/runtime.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/json.h"
#include "hollistern/testing/run_as_caller.h"

namespace hollistern::app {
namespace {

constexpr char kBenchName[] = "app_photo_bench";
constexpr std::size_t kPhotoBytes = 1024 * 1024;
constexpr std::size_t kFloorBytes = 16;

using SteadyClock = std::chrono::steady_clock;

const bool kRunningAsCaller = hollistern::testing::run_as_caller("photo-bench");

struct Application {
  Application() {
    app = bench::make_context(bench::started_set_up_daemon(kBenchName));
    app->session->unlock();
    dispatcher = std::make_unique<dispatch::CommandDispatcher>(app, std::make_shared<dispatch::WorkerPools>());
  }
  ~Application() {
    if (auto client = app->enclave->lock()) (void)stop_enclave(client->client());  // the run is over
  }

  // From the web view's text of the page's message to the answer's text.
  dispatch::Answer invoke(std::string_view message_text) {
    auto message = dispatch::read_page_message(message_text);
    if (!message) return std::unexpected(std::move(message.error()));
    return bench::start_invocation(*dispatcher, std::move(message->name), std::move(message->args)).get();
  }

  std::shared_ptr<AppContext> app;
  std::unique_ptr<dispatch::CommandDispatcher> dispatcher;
};

Application& application() {
  static Application instance;
  return instance;
}

void report(benchmark::State& state, std::vector<double> ms) {
  bench::report_milliseconds(state, std::move(ms));
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
}

// Bytes that no decoder takes for a picture: random bytes after a zero, which starts no image type.
Bytes opaque_photo(std::size_t size = kPhotoBytes) {
  std::mt19937 random(7);
  Bytes photo(size);
  for (auto& b : photo) b = static_cast<std::uint8_t>(random());
  photo[0] = 0;
  return photo;
}

// A decodable PNG of noise (560 × 560) padded after its end to exactly 1 MiB, as ImageMagick makes it.
Bytes noise_png() {
  std::FILE* pipe = ::popen("convert -size 560x560 xc: +noise Random -depth 8 png:-", "r");
  if (pipe == nullptr) bench::fail_run(kBenchName, "ImageMagick's convert did not start");
  Bytes png;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) png.insert(png.end(), chunk, chunk + n);
  if (::pclose(pipe) != 0 || png.empty() || png.size() > kPhotoBytes) bench::fail_run(kBenchName, "no noise picture");
  png.resize(kPhotoBytes, 0);
  return png;
}

// The page's message as the web view gives it: {"name":..., "args":{"photoData":[...]}}.
std::string save_message(const Bytes& photo) {
  json::Writer w;
  w.begin_object().key("name").string("save_verification_photo").key("args").begin_object().key("photoData");
  w.bytes(photo).end_object().end_object();
  return std::string(w.text().view());
}

enum PhotoKind : std::int64_t { kFloor = 0, kOpaque = 1, kPicture = 2 };

void BM_StorePhoto(benchmark::State& state) {
  Application& a = application();
  const auto kind = static_cast<PhotoKind>(state.range(0));
  const std::string message =
      save_message(kind == kPicture ? noise_png() : opaque_photo(kind == kFloor ? kFloorBytes : kPhotoBytes));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto begin = SteadyClock::now();
    auto answer = a.invoke(message);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count());
    if (!answer) state.SkipWithError(answer.error().message().c_str());
  }
  report(state, ms);
}

void BM_DrawPhoto(benchmark::State& state) {
  Application& a = application();
  const auto kind = static_cast<PhotoKind>(state.range(0));
  if (auto stored = a.invoke(save_message(opaque_photo(kind == kFloor ? kFloorBytes : kPhotoBytes))); !stored) {
    state.SkipWithError(stored.error().message().c_str());
    return;
  }
  const std::string message = R"({"name":"load_verification_photo","args":{}})";
  std::vector<double> ms;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    const auto begin = SteadyClock::now();
    auto answer = a.invoke(message);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count());
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    answer_bytes = answer ? answer->size() : 0;
  }
  report(state, ms);
  state.counters["answer_KiB"] = static_cast<double>(answer_bytes) / 1024.0;
}

// The daemon takes five requests a second on a connection; a refused one is carried on a new one.
// Arguments: 0 the floor (16 bytes), 1 a 1 MiB photo kept as received, 2 a 1 MiB PNG re-encoded.
BENCHMARK(BM_StorePhoto)
    ->ArgName("kind")
    ->Arg(kFloor)
    ->Arg(kOpaque)
    ->Arg(kPicture)
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawPhoto)
    ->ArgName("kind")
    ->Arg(kFloor)
    ->Arg(kOpaque)
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::app
