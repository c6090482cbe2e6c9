// The page's command dispatcher: the overhead from invocation to answer for an inline command and a
// task command that needs no daemon, the cost of a 1 MiB byte-string argument and result, and how a
// command without the daemon fares while 32 unlocks wait on a held enclave lock. Latencies are given
// as median and 99th percentile counters, memory as the peak of heap bytes above the start. Touches
// the key store and the configuration directory only for the PIN gate's construction: run it as
//   scripts/test-env -- build/plain/bench/app_dispatch_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <vector>

#include "app_bench_support.h"
#include "dispatch/command.h"
#include "dispatch/dispatcher.h"
#include "session/boot_clock.h"

namespace {

// Heap bytes in use and their peak, counted by the replaced operator new and delete below.
std::atomic<std::size_t> g_heap_in_use{0};
std::atomic<std::size_t> g_heap_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::size_t now = g_heap_in_use.fetch_add(size) + size;
  std::size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return block + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  g_heap_in_use.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace hollistern::app::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// The managed state with a client whose daemon is not running, and a dispatcher on worker pools.
struct Application {
  Application() {
    app = bench::make_context(std::move(*EnclaveClient::create()));
    dispatcher = std::make_unique<CommandDispatcher>(app, std::make_shared<WorkerPools>());
  }

  std::future<Answer> start(std::string name, InvocationBody body = json::Value::object()) {
    return bench::start_invocation(*dispatcher, std::move(name), std::move(body));
  }

  std::shared_ptr<AppContext> app;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

using bench::report_latencies;

void BM_DispatchInline(benchmark::State& state) {
  Application application;
  std::vector<Clock::duration> latencies;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto answer = application.start("is_enclave_startup_done").get();
    latencies.push_back(Clock::now() - begin);
    benchmark::DoNotOptimize(answer);
  }
  report_latencies(state, latencies);
}
BENCHMARK(BM_DispatchInline);

void BM_DispatchTask(benchmark::State& state) {
  Application application;
  std::vector<Clock::duration> latencies;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto answer = application.start("get_session_state").get();
    latencies.push_back(Clock::now() - begin);
    benchmark::DoNotOptimize(answer);
  }
  report_latencies(state, latencies);
}
BENCHMARK(BM_DispatchTask);

void BM_TaskBesideAHeldEnclaveLock(benchmark::State& state) {
  Application application;
  std::vector<std::future<Answer>> waiting;
  std::vector<Clock::duration> latencies;
  {
    auto held = application.app->enclave->lock();
    for (int i = 0; i < 32; ++i)
      waiting.push_back(application.start("unlock_session", *json::parse(R"({"pepper":"a b c d e f"})")));
    for (auto _ : state) {
      const auto begin = Clock::now();
      auto answer = application.start("get_session_state").get();
      latencies.push_back(Clock::now() - begin);
      benchmark::DoNotOptimize(answer);
    }
  }
  for (auto& w : waiting) w.wait();
  report_latencies(state, latencies);
}
BENCHMARK(BM_TaskBesideAHeldEnclaveLock);

constexpr std::size_t kPhotoBytes = 1'048'576;

json::Value photo_argument() {
  json::Array elements;
  elements.reserve(kPhotoBytes);
  for (std::size_t i = 0; i < kPhotoBytes; ++i) elements.push_back(json::Value::unsigned_integer(i % 256));
  return json::Value::object({{"photoData", json::Value::array(std::move(elements))}});
}

// The frame's reader of a byte-string argument over a body the shell has parsed.
void BM_ReadPhotoDataArgument(benchmark::State& state) {
  const InvocationBody body = photo_argument();
  const std::size_t before = g_heap_in_use.load();
  g_heap_peak.store(before);
  for (auto _ : state) {
    auto photo = read_argument<ByteString>("save_verification_photo", "photoData", body);
    benchmark::DoNotOptimize(photo);
  }
  state.counters["peak_MiB"] = static_cast<double>(g_heap_peak.load() - before) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPhotoBytes));
}
BENCHMARK(BM_ReadPhotoDataArgument)->Unit(benchmark::kMillisecond);

// The same, from the JSON text of the invocation: the tree the shell builds costs most.
void BM_ParseAndReadPhotoData(benchmark::State& state) {
  const SecretString text = json::write(photo_argument());
  const std::size_t before = g_heap_in_use.load();
  g_heap_peak.store(before);
  for (auto _ : state) {
    const InvocationBody body = *json::parse(text);
    auto photo = read_argument<ByteString>("save_verification_photo", "photoData", body);
    benchmark::DoNotOptimize(photo);
  }
  state.counters["peak_MiB"] = static_cast<double>(g_heap_peak.load() - before) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPhotoBytes));
}
BENCHMARK(BM_ParseAndReadPhotoData)->Unit(benchmark::kMillisecond);

void BM_WriteBytesResult(benchmark::State& state) {
  const std::optional<Bytes> photo(Bytes(kPhotoBytes, 0xA5));
  const std::size_t before = g_heap_in_use.load();
  g_heap_peak.store(before);
  for (auto _ : state) {
    auto text = write_result(photo);
    benchmark::DoNotOptimize(text);
  }
  state.counters["peak_MiB"] = static_cast<double>(g_heap_peak.load() - before) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPhotoBytes));
}
BENCHMARK(BM_WriteBytesResult)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::app::dispatch
