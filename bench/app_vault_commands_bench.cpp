// Vault commands end to end through the dispatcher against the real daemon: an approved passkey
// assertion with and without a PIN (median and 99th percentile), and a 1 MiB verification photo from
// the daemon's reply to the written answer (time and the process's peak memory); and, without a
// daemon, the passkey request manager's heap after 10,000 finished requests and after their sweep.
// Run it inside the private test environment, which gives the daemon and the PIN a key store:
//   scripts/test-env -- build/<dir>/bench/app_vault_commands_bench
// The daemon serves only callers named like the application, so the program re-runs itself as a
// copy under that name (see run_as_caller.h).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "app_bench_support.h"
#include "app_testing/sample_answers.h"
#include "dispatch/dispatcher.h"
#include "dispatch/runtime.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/run_as_caller.h"
#include "pin.h"
#include "session/boot_clock.h"

namespace hollistern::app {
namespace {

constexpr char kBenchName[] = "app_vault_commands_bench";

using namespace dispatch;
using SteadyClock = std::chrono::steady_clock;

const bool kRunningAsCaller = hollistern::testing::run_as_caller("vault-commands-bench");

// The managed state around a started, set-up daemon, a PIN of the set-up pages, and a dispatcher on
// worker pools. Built once for the whole run.
struct Application {
  Application() {
    auto client = bench::started_set_up_daemon(kBenchName);
    if (!pin::setup_pin(12, 345)) bench::fail_run(kBenchName, "no key store for the PIN");

    app = bench::make_context(std::move(client));
    app->session->unlock();
    dispatcher = std::make_unique<CommandDispatcher>(app, std::make_shared<WorkerPools>());
  }
  ~Application() {
    if (auto client = app->enclave->lock()) (void)stop_enclave(client->client());  // the run is over
  }

  Answer invoke(std::string name, std::string_view body) {
    return bench::start_invocation(*dispatcher, std::move(name), *json::parse(body)).get();
  }

  std::shared_ptr<AppContext> app;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

Application& application() {
  static Application instance;
  return instance;
}

// The process's resident memory now, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One assertion request approved per iteration (request made outside the timed part); with a PIN
// the one PIN check runs first (its Argon2id verification dominates).
void BM_ApprovePasskeyAuthentication(benchmark::State& state) {
  Application& a = application();
  const bool with_pin = state.range(0) != 0;
  auto created = vault::with_enclave_client(*a.app, [](EnclaveClient& client) {
    return create_passkey(client, "example.com", "example.com", "alice", Bytes{1, 2, 3}, std::nullopt);
  });
  if (!created) {
    state.SkipWithError("no passkey");
    return;
  }
  auto credential = json::Codec<Bytes>::read(*created->find("credential_id"));
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    auto id =
        a.app->passkeys->lock()->create_authentication_request("example.com", "alice", *credential, Bytes(32, 0x5a));
    const std::string body = R"({"requestId":")" + *id + (with_pin ? R"(","pin":"012345"})" : R"("})");
    state.ResumeTiming();
    const auto begin = SteadyClock::now();
    auto answer = a.invoke("approve_passkey_authentication", body);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count());
    if (!answer) state.SkipWithError(answer.error().message().c_str());
  }
  bench::report_milliseconds(state, ms);
}

// A 1 MiB photo in the daemon, read back through the command: the reply read and the answer written.
void BM_LoadVerificationPhoto1MiB(benchmark::State& state) {
  Application& a = application();
  const Bytes photo(1024 * 1024, 0xa5);
  auto stored = vault::with_enclave_client(
      *a.app, [&](EnclaveClient& client) { return store_verification_image(client, photo); });
  if (!stored) {
    state.SkipWithError("the daemon refused the photo");
    return;
  }
  const double rss_before = bench::peak_rss_mib();
  std::vector<double> ms;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    const auto begin = SteadyClock::now();
    auto answer = a.invoke("load_verification_photo", "{}");
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count());
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    answer_bytes = answer ? answer->size() : 0;
  }
  bench::report_milliseconds(state, ms);
  state.counters["answer_KiB"] = static_cast<double>(answer_bytes) / 1024.0;
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
  state.counters["peak_rss_growth_MiB"] = bench::peak_rss_mib() - rss_before;
}

// The resident memory that 10,000 finished requests add (each approved with a result the size of a
// real assertion's), and what is still held once the sweep ten minutes later has dropped them (the
// allocator may keep freed pages, so this is an upper bound).
void BM_ManagerAfterTenThousandFinishedRequests(benchmark::State& state) {
  constexpr int kRequests = 10'000;
  for (auto _ : state) {
    hollistern::testing::FakeClock clock;
    const std::size_t before = resident_bytes();
    auto manager = std::make_unique<passkey_manager::PasskeyRequestManager>(clock);
    const json::Value result = json::Value::object({{"authenticator_data", bytes_value(Bytes(37, 1))},
                                                    {"counter", json::Value::unsigned_integer(1)},
                                                    {"signature", bytes_value(Bytes(72, 2))},
                                                    {"signed_credential_id", bytes_value(Bytes(32, 3))},
                                                    {"signed_user_handle", bytes_value(Bytes(16, 4))}});
    for (int i = 0; i < kRequests; ++i) {
      auto id = manager->create_authentication_request("example.com", "alice", Bytes(32, 3), Bytes(32, 5));
      (void)manager->approve_request(*id, result);  // pending, so always approved
    }
    const std::size_t finished = resident_bytes();
    clock.advance(std::chrono::seconds(passkey_manager::kFinishedRetentionSeconds));
    (void)manager->get_pending_requests();  // sweeps
    const std::size_t swept = resident_bytes();
    state.counters["requests_held_after_sweep"] = static_cast<double>(manager->request_count());
    state.counters["finished_MiB"] = static_cast<double>(finished - before) / (1024.0 * 1024.0);
    state.counters["bytes_per_request"] = static_cast<double>(finished - before) / kRequests;
    state.counters["after_sweep_KiB"] = static_cast<double>(swept > before ? swept - before : 0) / 1024.0;
  }
}

// The photo first, while the peak memory is still the photo's own; the PIN's Argon2id comes last.
BENCHMARK(BM_LoadVerificationPhoto1MiB)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ManagerAfterTenThousandFinishedRequests)->Iterations(1);
BENCHMARK(BM_ApprovePasskeyAuthentication)->ArgName("with_pin")->Arg(0)->Arg(1)->Iterations(40)->UseRealTime();

}  // namespace
}  // namespace hollistern::app
