// What the key-store client keeps of each call: the process's resident memory after many reads of
// one entry, many listings of a service and many probes, with freed memory handed back first
// (malloc_trim), per call. Calls per second as the rate. Run it inside the private test environment,
// which gives it an unlocked keyring: scripts/test-env -- build/rel/bench/common_keystore_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hollistern/keystore.h"

namespace {

using namespace hollistern;

constexpr const char* kService = "keystore-bench";
// Enough calls that a few hundred bytes kept by each stand far above the allocator's own noise.
constexpr int kCalls = 5000;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void set_up_entries() {
  for (const char* account : {"alice", "bob", "carol"}) {
    if (!keystore::write(kService, account, "bench text")) std::abort();
  }
}

// Runs `call` kCalls times after as many to warm up, and reports the resident growth per call.
template <class Call>
void measure_kept(benchmark::State& state, Call&& call) {
  set_up_entries();
  for (int i = 0; i < kCalls / 10; ++i) call();
  malloc_trim(0);
  const long before = rss_kib();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) call();
  }
  malloc_trim(0);
  const long after = rss_kib();
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["kept_B_per_call"] = static_cast<double>(after - before) * 1024.0 / calls;
  state.counters["calls_per_s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
}

void BM_Read(benchmark::State& state) {
  measure_kept(state, [] {
    auto text = keystore::read(kService, "alice");
    if (!text || !*text) std::abort();
  });
}
BENCHMARK(BM_Read)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Accounts(benchmark::State& state) {
  measure_kept(state, [] {
    auto names = keystore::accounts(kService);
    if (!names || names->size() != 3) std::abort();
  });
}
BENCHMARK(BM_Accounts)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Exists(benchmark::State& state) {
  measure_kept(state, [] {
    auto found = keystore::exists(kService, "bob");
    if (!found || !*found) std::abort();
  });
}
BENCHMARK(BM_Exists)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
