// A site password through the browser bridge against the real daemon, beside the daemon exchange it
// is built on: a sealed "password_request" that passes the session code gate ("OncePerSession" after
// one accepted code) on an open bridge connection, signed reply included, against connect +
// handshake + GeneratePasswordV2 straight to the daemon. p50 and p99 as counters (microseconds).
// The daemon refuses password commands beyond 30 a minute and stops at 50, so the run makes 12 of
// each and one accepted code: 25 within the minute. Run it inside the private test environment,
// which gives the daemon and the signing key a key store:
//   scripts/test-env -- build/<dir>/bench/app_bridge_password_bench
// The daemon serves only callers named like the application, so the program re-runs itself as a
// copy under that name (see run_as_caller.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "app_testing/sample_answers.h"
#include "bridge/bridge_files.h"
#include "bridge/server.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/bridge_channel.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/run_as_caller.h"
#include "setup/signing_key.h"

namespace hollistern::app {
namespace {

constexpr char kBenchName[] = "app_bridge_password_bench";

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Steady = std::chrono::steady_clock;

const bool kRunningAsCaller = hollistern::testing::run_as_caller("bridge-password-bench");

// Password commands of each kind in the run: with the one accepted code, 25 within the minute.
constexpr int kSamples = 12;
constexpr char kSite[] = "example.com";
constexpr char kUsername[] = "alice";
constexpr char kSigningSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// A set-up, unlocked daemon behind a started bridge, the gate opened once; built once for the run.
struct Application {
  Application() {
    if (!kRunningAsCaller) bench::fail_run(kBenchName, "cannot run under the application's name");
    char dir[] = "/tmp/hbpXXXXXX";
    ::setenv("XDG_RUNTIME_DIR", ::mkdtemp(dir), 1);
    auto client = bench::started_set_up_daemon(kBenchName);
    if (!unlock_session(client, testing::kPepper)) bench::fail_run(kBenchName, "the daemon refused the unlock");
    if (!keystore::write(setup::kSigningKeyService, setup::kSigningKeyAccount, kSigningSeedHex)) {
      bench::fail_run(kBenchName, "no key store for the signing key");
    }
    setup::forget_signing_key();
    app = bench::make_context(std::move(client));
    app->session->unlock();
    SessionSettings settings = app->session->get_settings();
    settings.totp_frequency_mode = TotpFrequencyMode::OncePerSession;
    if (!app->session->update_settings(settings)) bench::fail_run(kBenchName, "the settings were not saved");

    auto token = bridge::generate_ws_token();
    if (!token) bench::fail_run(kBenchName, "no bridge token");
    token_text = std::string(token->view());
    key = hollistern::bridge::derive_session_key(hollistern::bridge::decode_token_hex(token_text)->span());
    server = std::make_unique<bridge::IpcServer>(
        bridge::BridgeHandles{.app = app, .token = std::make_shared<const SecretBuffer>(std::move(*token))});
    if (!server->start()) bench::fail_run(kBenchName, "the bridge did not start");
  }
  ~Application() {
    server.reset();
    if (auto client = app->enclave->lock()) (void)stop_enclave(client->client());  // the run is over
  }

  std::shared_ptr<AppContext> app;
  std::string token_text;
  SecretBuffer key;
  std::unique_ptr<bridge::IpcServer> server;
};

Application& application() {
  static Application instance;
  return instance;
}

// One authenticated bridge connection, as the host opens it.
struct BridgeClient {
  asio::io_context io;
  websocket::stream<asio::local::stream_protocol::socket> ws{io};

  explicit BridgeClient(const Application& a) {
    ws.next_layer().connect(asio::local::stream_protocol::endpoint(bridge::get_ipc_socket_path().native()));
    ws.handshake("localhost", "/");
    ws.text(true);
    ws.write(asio::buffer(R"({"type":"auth","token":")" + a.token_text + "\"}"));
  }
  // The opened text of the reply to one sealed request; empty when it did not open.
  std::string exchange(const Application& a, std::string_view request) {
    ws.write(asio::buffer(*hollistern::bridge::seal_frame(a.key.span(), crypto::bytes_of(request))));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    const auto data = buffer.cdata();
    auto opened = hollistern::bridge::open_frame(a.key.span(), {static_cast<const char*>(data.data()), data.size()});
    return opened ? std::string(opened->view()) : std::string();
  }
};

const std::string kPasswordRequest = R"({"type":"password_request","session_id":"bench","site":")" +
                                     std::string(kSite) + R"(","username":")" + kUsername + "\"}";

// The gate opened as the user opens it: the code of a challenge typed back.
void accept_one_code(Application& a, BridgeClient& client) {
  auto code = a.app->session->generate_totp("bench", kSite, kUsername);
  if (!code) bench::fail_run(kBenchName, "no session code");
  const std::string submitted = R"({"type":"totp_submitted","session_id":"bench","totp_code":")" + *code +
                                R"(","site":")" + kSite + R"(","username":")" + kUsername + "\"}";
  if (!client.exchange(a, submitted).starts_with(R"({"type":"password_generated")"))
    bench::fail_run(kBenchName, "the code was refused");
}

void BM_BridgePasswordRequestWithoutChallenge(benchmark::State& state) {
  Application& a = application();
  BridgeClient client(a);
  accept_one_code(a, client);
  std::vector<Steady::duration> latencies;
  for (auto _ : state) {
    const auto start = Steady::now();
    if (!client.exchange(a, kPasswordRequest).starts_with(R"({"type":"password_generated")")) {
      state.SkipWithError("no password");
      break;
    }
    latencies.push_back(Steady::now() - start);
  }
  bench::report_latencies(state, latencies);
}
BENCHMARK(BM_BridgePasswordRequestWithoutChallenge)->Iterations(kSamples)->Unit(benchmark::kMillisecond);

// What every bridge password costs at least: one daemon connection with its handshake and the
// derivation, the counter read left out.
void BM_DaemonGeneratePasswordV2(benchmark::State& state) {
  Application& a = application();
  std::vector<Steady::duration> latencies;
  for (auto _ : state) {
    const auto start = Steady::now();
    auto client = a.app->enclave->lock();
    if (!client || !generate_password_v2(client->client(), kSite, kUsername, 0)) {
      state.SkipWithError("no password");
      break;
    }
    latencies.push_back(Steady::now() - start);
  }
  bench::report_latencies(state, latencies);
}
BENCHMARK(BM_DaemonGeneratePasswordV2)->Iterations(kSamples)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::app
