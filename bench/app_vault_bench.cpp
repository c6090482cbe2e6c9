// The vault commands end to end against the real daemon, from the page's invocation to its answer:
// generate_password_v2, get_totp_code and list_totp_accounts over 50 accounts, each as median and
// 99th percentile counters. The daemon refuses password and TOTP commands after 30 a minute, so the
// two sensitive benchmarks start a fresh daemon (set up and unlocked again, outside the timed part)
// every kSensitivePerDaemon iterations.
//
// Run it inside the private test environment, which gives the daemon a key store:
//   scripts/test-env -- build/<dir>/bench/app_vault_bench
// The daemon is <build>/tarnwick-enclave/tarnwick-enclave beside this benchmark's directory, or the
// program named by $TARNWICK_ENCLAVE; it serves only callers named like the application, so the
// benchmark runs as a copy of itself named "hollistern-app".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <algorithm>
#include <future>
#include <vector>

#include "app_bench_support.h"
#include "dispatch/dispatcher.h"
#include "enclave_client/launch.h"
#include "hollistern/testing/run_as_caller.h"

namespace hollistern::app::dispatch {
namespace {

using hollistern::testing::kDaemonVariable;
using Clock = std::chrono::steady_clock;

// Well below the daemon's 30 sensitive commands a minute.
constexpr int kSensitivePerDaemon = 25;
constexpr int kListedAccounts = 50;

const bool kRunningAsCaller = hollistern::testing::run_as_caller("vault-bench");

// The managed state around `client` with a dispatcher on worker pools.
struct Application {
  explicit Application(EnclaveClient client)
      : app(bench::make_context(std::move(client))),
        dispatcher(std::make_unique<CommandDispatcher>(app, std::make_shared<WorkerPools>())) {}

  Answer call(std::string name, std::string_view body) {
    return bench::start_invocation(*dispatcher, std::move(name), *json::parse(body)).get();
  }

  std::shared_ptr<AppContext> app;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

using bench::report_latencies;

constexpr char kSetUp[] =
    R"({"data":{"isbn":"978-0-14-044913-6","page1":12,"page2":345,"template1":"{username} walked to {site}",)"
    R"("template2":"at {site} {username} paused","default_username":"ada","password_length":20}})";
constexpr char kPepper[] = R"({"pepper":"granite orbit willow seventy lantern quiet"})";
constexpr char kPassword[] = R"({"site":"example.com","username":"ada","counter":1})";
constexpr char kTotp[] = R"({"site":"example.com","username":"ada"})";

// Account `n`; the first is the one get_totp_code asks for.
std::string add_account(int n) {
  const std::string site = n == 0 ? "example.com" : "site" + std::to_string(n) + ".example";
  return R"({"site":")" + site +
         R"(","username":"ada","secret":"JBSWY3DPEHPK3PXP",)"
         R"("issuer":"Example","account":"ada","algorithm":"SHA1","digits":6,"period":30})";
}

void expect_ok(const Answer& answer, std::string_view what) {
  if (!answer) throw std::runtime_error(std::string(what) + ": " + answer.error().message());
}

// A daemon started for this run, set up, unlocked, holding `accounts` TOTP accounts (the first for
// "example.com"); the application is unlocked. Stopped on release.
class VaultApplication {
 public:
  explicit VaultApplication(int accounts) : application_(client()) {
    application_.app->session->unlock();
    expect_ok(application_.call("start_enclave", "{}"), "start_enclave");
    expect_ok(application_.call("setup_passphrases", kSetUp), "setup_passphrases");
    expect_ok(application_.call("unlock_session", kPepper), "unlock_session");
    for (int n = 0; n < accounts; ++n)
      expect_ok(application_.call("add_totp_config", add_account(n)), "add_totp_config");
  }
  ~VaultApplication() {
    auto client = application_.app->enclave->lock();
    // The daemon goes with this run either way.
    if (client) (void)stop_enclave(client->client());
  }

  Answer call(const char* name, std::string_view body) { return application_.call(name, body); }

 private:
  static EnclaveClient client() {
    EnclaveClientOptions options;
    options.daemon_executable = std::getenv(kDaemonVariable);
    auto created = EnclaveClient::create(options);
    if (!created) throw std::runtime_error(created.error().message());
    return std::move(*created);
  }

  Application application_;
};

// `name` with `body` for every iteration, on a fresh daemon every kSensitivePerDaemon of them.
void measure_sensitive(benchmark::State& state, const char* name, const char* body) {
  if (!kRunningAsCaller) {
    state.SkipWithError("cannot run as hollistern-app");
    return;
  }
  std::vector<Clock::duration> latencies;
  std::unique_ptr<VaultApplication> vault;
  int on_this_daemon = kSensitivePerDaemon;
  for (auto _ : state) {
    if (on_this_daemon == kSensitivePerDaemon) {
      state.PauseTiming();
      vault.reset();
      vault = std::make_unique<VaultApplication>(1);
      on_this_daemon = 0;
      state.ResumeTiming();
    }
    ++on_this_daemon;
    const auto begin = Clock::now();
    auto answer = vault->call(name, body);
    latencies.push_back(Clock::now() - begin);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
  }
  report_latencies(state, latencies);
}

void BM_GeneratePasswordV2(benchmark::State& state) { measure_sensitive(state, "generate_password_v2", kPassword); }
BENCHMARK(BM_GeneratePasswordV2)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_GetTotpCode(benchmark::State& state) { measure_sensitive(state, "get_totp_code", kTotp); }
BENCHMARK(BM_GetTotpCode)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ListTotpAccounts50(benchmark::State& state) {
  if (!kRunningAsCaller) {
    state.SkipWithError("cannot run as hollistern-app");
    return;
  }
  VaultApplication vault(kListedAccounts);
  std::vector<Clock::duration> latencies;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto answer = vault.call("list_totp_accounts", "{}");
    latencies.push_back(Clock::now() - begin);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  report_latencies(state, latencies);
}
BENCHMARK(BM_ListTotpAccounts50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::app::dispatch
