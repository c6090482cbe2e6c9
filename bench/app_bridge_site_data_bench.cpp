// The bridge's site data and signing-key handlers against the real daemon, as the worker that runs
// them calls them: "get_site_usernames" (p50/p99 over 1,000) beside one raw daemon exchange (connect,
// handshake, GetSiteUsernames) of the same run; "get_site_metadata" at its worst (a username the
// daemon holds without any record: the registry read and sixteen lookups) and its best (a record of
// the newest version: the registry read and one lookup); "get_signing_public_key" (the key-store read
// and one signature). None of these is a password or TOTP command, so the daemon's limit on those
// does not apply. Run it inside the private test environment, which gives the daemon and the signing
// key a key store:
//   scripts/test-env -- build/<dir>/bench/app_bridge_site_data_bench
// The daemon serves only callers named like the application, so the program re-runs itself as a
// copy under that name (see run_as_caller.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "app_testing/sample_answers.h"
#include "bridge/site_requests.h"
#include "dispatch/command.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/testing/run_as_caller.h"
#include "setup/signing_key.h"

namespace hollistern::app {
namespace {

constexpr char kBenchName[] = "app_bridge_site_data_bench";

using SteadyClock = std::chrono::steady_clock;

const bool kRunningAsCaller = hollistern::testing::run_as_caller("bridge-site-data-bench");

constexpr char kSite[] = "shop.example";

// A started, set-up daemon with two usernames ("alice" with a record of the newest rules version,
// "bob" with none), a stored device signing key, and the managed state around them. Built once.
struct Application {
  Application() {
    auto client = bench::started_set_up_daemon(kBenchName);
    auto alice = register_username(client, "alice");
    if (!alice || !register_username(client, "bob")) bench::fail_run(kBenchName, "the daemon refused the usernames");
    SiteMetadata rules;
    rules.flags = bridge::kNoSpecialCharsFlag;
    rules.username_ids = {*alice};
    rules.usernames = {"alice"};
    const std::string newest = fmt::format("{}#{}#v{}", kSite, *alice, bridge::kNewestRulesVersion);
    if (!set_site_metadata(client, newest, rules)) bench::fail_run(kBenchName, "the daemon refused the rules");
    if (!set_site_metadata(client, fmt::format("{}#{}", kSite, *alice), rules))
      bench::fail_run(kBenchName, "the daemon refused the rules");
    if (!setup::generate_signing_keypair()) bench::fail_run(kBenchName, "no key store for the signing key");
    app = bench::make_context(std::move(client));
  }
  ~Application() {
    if (auto client = app->enclave->lock()) (void)stop_enclave(client->client());  // the run is over
  }

  std::shared_ptr<AppContext> app;
};

Application& application() {
  static Application instance;
  return instance;
}

// Times `step` once per iteration; a step that answers false fails the run.
template <class Step>
void measure(benchmark::State& state, Step&& step) {
  std::vector<SteadyClock::duration> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto begin = SteadyClock::now();
    const bool answered = step();
    latencies.push_back(SteadyClock::now() - begin);
    if (!answered) {
      state.SkipWithError("unexpected reply");
      return;
    }
  }
  bench::report_latencies(state, latencies);
}

template <class Reply>
bool replied_with(const Result<bridge::IpcResponse>& reply) {
  return reply && std::holds_alternative<Reply>(*reply);
}

void BM_GetSiteUsernames(benchmark::State& state) {
  const AppContext& app = *application().app;
  const bridge::ipc_message::GetSiteUsernames request{.site = kSite, .url = std::nullopt};
  measure(state,
          [&] { return replied_with<bridge::ipc_response::SiteUsernames>(bridge::get_site_usernames(app, request)); });
}

// The floor under the handler: the enclave client's own exchange, without the signature.
void BM_RawGetSiteUsernamesExchange(benchmark::State& state) {
  const AppContext& app = *application().app;
  measure(state, [&] {
    auto names = vault::with_enclave_client(app, [](EnclaveClient& c) { return get_site_usernames(c, kSite); });
    return names.has_value();
  });
}

void BM_GetSiteMetadata(benchmark::State& state) {
  const AppContext& app = *application().app;
  const bool worst = state.range(0) != 0;
  const bridge::ipc_message::GetSiteMetadata request{.site = kSite, .username = worst ? "bob" : "alice"};
  const std::uint8_t expected_version = worst ? 0 : bridge::kNewestRulesVersion;
  measure(state, [&] {
    auto reply = bridge::get_site_metadata(app, request);
    const auto* rules = reply ? std::get_if<bridge::ipc_response::SiteMetadata>(&*reply) : nullptr;
    return rules != nullptr && rules->version == expected_version && rules->signature.has_value();
  });
}

void BM_GetSigningPublicKey(benchmark::State& state) {
  const AppContext& app = *application().app;
  measure(state, [&] {
    const auto reply = bridge::get_signing_public_key(app, {});
    const auto* key = std::get_if<bridge::ipc_response::SigningPublicKey>(&reply);
    return key != nullptr && !key->signature.empty();
  });
}

BENCHMARK(BM_RawGetSiteUsernamesExchange)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_GetSiteUsernames)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_GetSiteMetadata)->ArgName("worst")->Arg(1)->Arg(0)->Iterations(200)->UseRealTime();
BENCHMARK(BM_GetSigningPublicKey)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace hollistern::app
