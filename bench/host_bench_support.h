// What the host's benchmarks share: latency samples reported as percentiles.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hollistern::host::bench {

// "{prefix}p50_ms" and "{prefix}p99_ms" of `samples_ms` as counters of `state`.
inline void report_percentiles(benchmark::State& state, std::vector<double> samples_ms,
                               const std::string& prefix = "") {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  auto at = [&](double q) {
    return samples_ms[static_cast<std::size_t>(q * static_cast<double>(samples_ms.size() - 1))];
  };
  state.counters[prefix + "p50_ms"] = at(0.50);
  state.counters[prefix + "p99_ms"] = at(0.99);
}

}  // namespace hollistern::host::bench
