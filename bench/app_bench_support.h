// The application's managed state for benchmarks: events and a window that do nothing, and the rest
// as the program builds it, on the boot clock.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app_testing/sample_answers.h"
#include "core/app_context.h"
#include "dispatch/dispatcher.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/testing/run_as_caller.h"
#include "session/boot_clock.h"

namespace hollistern::app::bench {

class SilentEvents final : public AppEvents {
 public:
  Status emit_all(const PageEvent&, const json::Value&) override { return {}; }
  bool has_window(std::string_view) const override { return true; }
  Status emit_to_window(std::string_view, const PageEvent&, const json::Value&) override { return {}; }
};

class IdleWindow final : public MainWindow {
 public:
  void unminimize() override {}
  void show() override {}
  void hide() override {}
  void focus() override {}
  void set_always_on_top(bool) override {}
  void set_skip_taskbar(bool) override {}
  void move_to_corner(WindowPosition) override {}
  Result<bool> is_visible() const override { return true; }
  Result<bool> has_focus() const override { return true; }
};

// Ends a run that cannot measure anything, naming the benchmark and why.
[[noreturn]] inline void fail_run(const char* bench_name, const char* why) {
  std::fprintf(stderr, "%s: %s; run it under scripts/test-env\n", bench_name, why);
  std::exit(1);
}

// A client of a started daemon (the build's, or the one the environment names) holding the sample
// set-up answers. Ends the run when the daemon does not start or refuses the set-up.
inline EnclaveClient started_set_up_daemon(const char* bench_name) {
  EnclaveClientOptions options;
  options.daemon_executable = std::getenv(hollistern::testing::kDaemonVariable);
  auto client = EnclaveClient::create(options);
  if (!client || !start_enclave(*client)) fail_run(bench_name, "the daemon did not start");
  if (!setup_passphrases(*client, testing::set_up_answers())) fail_run(bench_name, "the daemon refused the set-up");
  return std::move(*client);
}

// Locked, with `client` as the enclave client.
inline std::shared_ptr<AppContext> make_context(EnclaveClient client) {
  return make_app_context(
      {.session = std::make_shared<session::SessionManager>(session::boot_clock(), SessionSettings{}),
       .enclave = std::move(client),
       .events = std::make_shared<SilentEvents>(),
       .window = std::make_shared<IdleWindow>()});
}

// Dispatches `name` with `body`; the future holds its one answer.
inline std::future<dispatch::Answer> start_invocation(dispatch::CommandDispatcher& dispatcher, std::string name,
                                                      dispatch::InvocationBody body) {
  auto answer = std::make_shared<std::promise<dispatch::Answer>>();
  auto future = answer->get_future();
  dispatcher.dispatch(
      dispatch::Invocation{std::move(name), std::move(body),
                           dispatch::Reply([answer](dispatch::Answer a) { answer->set_value(std::move(a)); })});
  return future;
}

// Median and 99th percentile of times measured in milliseconds, as the counters median_ms and p99_ms.
inline void report_milliseconds(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
}

// The process's peak resident memory so far, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Median and 99th percentile of the measured latencies, in microseconds.
inline void report_latencies(benchmark::State& state, std::vector<std::chrono::steady_clock::duration>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  auto micros = [&](double q) {
    const auto at = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1));
    return std::chrono::duration<double, std::micro>(latencies[at]).count();
  };
  state.counters["p50_us"] = micros(0.50);
  state.counters["p99_us"] = micros(0.99);
}

}  // namespace hollistern::app::bench
