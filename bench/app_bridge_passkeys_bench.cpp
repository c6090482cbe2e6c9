// The bridge's "get_passkeys_for_rp" against the real daemon, from a client's side on an open
// connection (one daemon exchange under the enclave client's lock, the entries turned into the
// reply's objects, the active credential read, the reply sealed), beside the raw daemon exchange
// it contains (connect, handshake, GetPasskeysForRp), the handler's step alone, and the bridge's own
// floor (a "get_active_passkey_for_rp", which needs no daemon). The relying party holds five
// passkeys. p50/p99 as counters. Run it inside the private test environment, which gives the daemon
// a key store:
//   scripts/test-env -- build/<dir>/bench/app_bridge_passkeys_bench
// The daemon serves only callers named like the application, so the program re-runs itself as a
// copy under that name (see run_as_caller.h).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "app_bridge_client.h"
#include "app_testing/sample_answers.h"
#include "bridge/bridge_files.h"
#include "bridge/passkey_requests.h"
#include "bridge/server.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/testing/run_as_caller.h"

namespace hollistern::app::bridge {
namespace {

constexpr char kBenchName[] = "app_bridge_passkeys_bench";

using Steady = std::chrono::steady_clock;

const bool kRunningAsCaller = hollistern::testing::run_as_caller("bridge-passkeys-bench");

constexpr std::string_view kRpId = "example.com";
constexpr int kPasskeys = 5;
constexpr int kSamples = 1000;

// A started, set-up daemon holding the relying party's passkeys, and the bridge over it, on a
// runtime directory of its own. Built once for the whole run.
struct Bridge {
  std::string token;
  SecretBuffer key;
  std::shared_ptr<AppContext> app;
  std::unique_ptr<IpcServer> server;

  Bridge() {
    char dir[] = "/tmp/hbpXXXXXX";
    ::setenv("XDG_RUNTIME_DIR", ::mkdtemp(dir), 1);
    auto client = bench::started_set_up_daemon(kBenchName);
    for (int i = 0; i < kPasskeys; ++i) {
      if (!create_passkey(client, kRpId, kRpId, "user" + std::to_string(i), Bytes{1, 2, 3}, std::nullopt)) {
        bench::fail_run(kBenchName, "the daemon made no passkey");
      }
    }
    app = bench::make_context(std::move(client));
    auto made = generate_ws_token();
    if (!made) bench::fail_run(kBenchName, "no bridge token");
    token = std::string(made->view());
    key = hollistern::bridge::derive_session_key(hollistern::bridge::decode_token_hex(token)->span());
    server = std::make_unique<IpcServer>(
        BridgeHandles{.app = app, .token = std::make_shared<const SecretBuffer>(std::move(*made))});
    if (!server->start()) bench::fail_run(kBenchName, "the bridge did not start");
  }
  ~Bridge() {
    server.reset();
    if (auto client = app->enclave->lock()) (void)stop_enclave(client->client());  // the run is over
  }
};

Bridge& bridge_server() {
  static Bridge b;
  return b;
}

void BM_BridgeGetPasskeysForRp(benchmark::State& state) {
  Bridge& b = bridge_server();
  bench::BridgeClient client(get_ipc_socket_path().native(), b.token, b.key);
  const std::string request = R"({"type":"get_passkeys_for_rp","rp_id":")" + std::string(kRpId) + "\"}";
  std::vector<Steady::duration> latencies;
  for (auto _ : state) {
    const auto start = Steady::now();
    const std::string reply = client.exchange(request);
    latencies.push_back(Steady::now() - start);
    if (!reply.starts_with(R"({"type":"passkeys_for_rp","passkeys":[{)")) state.SkipWithError("no passkeys");
  }
  bench::report_latencies(state, latencies);
}
BENCHMARK(BM_BridgeGetPasskeysForRp)->Iterations(kSamples)->Unit(benchmark::kMicrosecond);

void BM_BridgeGetActivePasskeyForRp(benchmark::State& state) {
  Bridge& b = bridge_server();
  bench::BridgeClient client(get_ipc_socket_path().native(), b.token, b.key);
  const std::string request = R"({"type":"get_active_passkey_for_rp","rp_id":")" + std::string(kRpId) + "\"}";
  std::vector<Steady::duration> latencies;
  for (auto _ : state) {
    const auto start = Steady::now();
    const std::string reply = client.exchange(request);
    latencies.push_back(Steady::now() - start);
    if (!reply.starts_with(R"({"type":"active_passkey")")) state.SkipWithError("no answer");
  }
  bench::report_latencies(state, latencies);
}
BENCHMARK(BM_BridgeGetActivePasskeyForRp)->Iterations(kSamples)->Unit(benchmark::kMicrosecond);

void BM_HandlerGetPasskeysForRp(benchmark::State& state) {
  Bridge& b = bridge_server();
  std::vector<Steady::duration> latencies;
  for (auto _ : state) {
    const auto start = Steady::now();
    auto reply = get_passkeys_for_rp(*b.app, ipc_message::GetPasskeysForRp{std::string(kRpId)});
    latencies.push_back(Steady::now() - start);
    const auto text = write_ipc_response(*reply);
    if (text.size() < 10) state.SkipWithError("no passkeys");
  }
  bench::report_latencies(state, latencies);
}
BENCHMARK(BM_HandlerGetPasskeysForRp)->Iterations(kSamples)->Unit(benchmark::kMicrosecond);

void BM_RawDaemonGetPasskeysForRp(benchmark::State& state) {
  Bridge& b = bridge_server();
  std::vector<Steady::duration> latencies;
  for (auto _ : state) {
    auto client = b.app->enclave->lock();
    const auto start = Steady::now();
    auto listed = get_passkeys_for_rp(client->client(), kRpId);
    latencies.push_back(Steady::now() - start);
    if (!listed || listed->size() != kPasskeys) state.SkipWithError("no passkeys");
  }
  bench::report_latencies(state, latencies);
}
BENCHMARK(BM_RawDaemonGetPasskeysForRp)->Iterations(kSamples)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollistern::app::bridge
