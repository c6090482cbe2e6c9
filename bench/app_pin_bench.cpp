// One PIN check end to end through the application's PIN gate against a real gnome-keyring: the
// record read, one Argon2id verification (64 MiB, three passes) and the emptied record written back;
// alone and with four callers at once (the gate serves them one at a time). Reports the median and
// the 99th percentile of a single check and the process's peak memory. Needs a key store: run it as
//   scripts/test-env -- build/plain/bench/app_pin_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "pin.h"
#include "pin_gate.h"
#include "session/boot_clock.h"

namespace hollistern::app::pin {
namespace {

constexpr char kPin[] = "012345";

PinGate& gate() {
  static auto session = std::make_shared<session::SessionManager>(session::boot_clock(), SessionSettings{});
  static PinGate gate(session);
  static const bool ready = [] {
    if (!setup_pin(12, 345)) {
      std::fputs("app_pin_bench: no key store here; run it under scripts/test-env\n", stderr);
      std::exit(1);
    }
    return true;
  }();
  (void)ready;
  return gate;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[at];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Milliseconds of one right PIN through the gate.
double timed_check(PinGate& g, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  auto checked = g.check(kPin);
  const auto end = std::chrono::steady_clock::now();
  if (!checked || !*checked) state.SkipWithError("the PIN check failed");
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_PinCheck(benchmark::State& state) {
  PinGate& g = gate();
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(timed_check(g, state));
  report(state, ms);
}
BENCHMARK(BM_PinCheck)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PinCheckFourCallersAtOnce(benchmark::State& state) {
  PinGate& g = gate();
  std::vector<double> ms;
  std::mutex mutex;
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        const double t = timed_check(g, state);
        std::lock_guard lock(mutex);
        ms.push_back(t);
      });
    }
    for (auto& c : callers) c.join();
  }
  report(state, ms);
}
BENCHMARK(BM_PinCheckFourCallersAtOnce)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
}  // namespace hollistern::app::pin
