// The host's forwarded requests, request to reply, in one run against two peers side by side:
// - "scripted": the scripted bridge of test-support under a runtime directory of its own (real
//   WebSocket handshake, token file, "auth" and sealed frames, each reply sent at once): the host's
//   and the link's own cost;
// - "app": the real hollistern-app under the private X server, attached to the daemon run as the
//   user service, with the vault set up and unlocked and one session code accepted (OncePerSession),
//   so that a password request is answered without a challenge: host + bridge + daemon.
// Each figure stands beside a raw AF_UNIX ping-pong of the same run; the ratio is the figure:
// - one running host driven by the harness: get_active_passkey_for_rp (the application answers
//   alone), has_totp_config and get_site_usernames_ipc (one daemon command), generate_password_ipc (at most 25 a minute
//   against the application, which the daemon's limit allows), with the host's memory while it
//   forwards;
// - one forwarded request split into its liveness connection and its request connection, in process;
// - a one-shot message, a new host per message, from the harness;
// - the same three requests from the test extension in headless Chromium over one connectNative
//   port, and one-shot sendNativeMessage.
// A request that fails ends its measurement with the reply as the reason.
// The binary carries the application's name, which the daemon asks of the client that sets up the
// vault. Run inside scripts/test-env --x11:
//   scripts/test-env --x11 -- build/<dir>/bench/road/hollistern_app
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/connection.h"
#include "hollistern/testing/scoped_env.h"
#include "host_bench_support.h"
#include "host_testing/app_road.h"
#include "host_testing/headless_browser.h"
#include "host_testing/native_host.h"
#include "host_testing/scripted_bridge.h"

namespace {

namespace fs = std::filesystem;
using hollistern::host::bench::report_percentiles;
using hollistern::testing::NativeHost;
using hollistern::testing::NativeHostOptions;
using hollistern::testing::ScriptedBridge;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
using nlohmann::json;

struct Forwarded {
  const char* name;
  const char* request;  // from the extension
  const char* message;  // its bridge message's type
  const char* reply;  // the scripted bridge's, sealed
};

constexpr char kSignature[] =
    "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e"
    "5e5e5e5e5e5e5e";
const std::array<Forwarded, 4> kForwarded{{
    {"get_active_passkey_for_rp", R"({"action":"get_active_passkey_for_rp","rp_id":"example.com"})",
     "get_active_passkey_for_rp", R"({"type":"active_passkey","credential_id":null})"},
    {"has_totp_config", R"({"action":"has_totp_config","site":"example.com","username":"alice"})", "has_totp_config",
     R"({"type":"totp_config_status","has_config":false})"},
    {"get_site_usernames_ipc", R"({"action":"get_site_usernames_ipc","site":"example.com"})", "get_site_usernames",
     R"({"type":"site_usernames","usernames":["alice"],"signature":"5e"})"},
    {"generate_password_ipc", R"({"action":"generate_password_ipc","site":"example.com","username":"alice"})",
     "password_request",
     R"({"type":"password_generated","session_id":"s","password":"Qv7-Lm2!pX9#rT4w","username":"alice","signature":"5e"})"},
}};
constexpr std::size_t kPassword = 3;
// The daemon refuses more than 30 password derivations a minute: 25 a minute, one every 2.5 s.
constexpr auto kPasswordInterval = std::chrono::milliseconds(2500);
constexpr int kAppPasswords = 25;

enum Peer : std::int64_t { kScripted = 0, kApp = 1 };
const char* peer_name(std::int64_t peer) { return peer == kScripted ? "scripted" : "app"; }

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The scripted bridge's own runtime directory, so that it and the application never share a socket.
fs::path scripted_runtime_dir() {
  const fs::path dir = fs::path(std::getenv("TMPDIR")) / "scripted-run";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

std::unique_ptr<ScriptedBridge> scripted_app() {
  return std::make_unique<ScriptedBridge>(
      scripted_runtime_dir(), std::string(hollistern::testing::kBridgeToken),
      ScriptedBridge::pong_then([](std::string_view request) {
        const std::string type = json::parse(request).value("type", "");
        for (const Forwarded& f : kForwarded) {
          if (type == f.message) return ScriptedBridge::Reply{ScriptedBridge::How::Sealed, f.reply};
        }
        return ScriptedBridge::Reply{ScriptedBridge::How::Sealed, R"({"type":"error","message":"unexpected"})"};
      }));
}

// The real road, set up once, its one session code accepted; what went wrong, when something did.
struct RealRoad {
  RealRoad() : road(settings()) {
    if (!road.ready()) {
      failure = "the application did not come up";
      return;
    }
    NativeHost host(NativeHostOptions{HOLLISTERN_HOST_BIN, {{"USER", "bench-road"}}});
    const std::string pin =
        std::string(R"({"action":"unlock_session","pin":")") + hollistern::host::testing::kRoadPin + "\"}";
    auto unlocked = host.request(pin);
    auto challenged = host.request(kForwarded[kPassword].request);
    if (!unlocked || !challenged || challenged->find("totp_required") == std::string::npos) {
      password_failure = challenged.value_or("no answer to the password request");
      return;
    }
    auto code = road.notifications().next_session_code();
    if (!code) {
      password_failure = "no session code was shown";
      return;
    }
    auto released = host.request(
        json({{"action", "submit_totp"}, {"totp_code", *code}, {"site", "example.com"}, {"username", "alice"}}).dump());
    if (!released || released->find(R"("success":true)") == std::string::npos) {
      password_failure = released.value_or("no answer to the code");
    }
  }
  static hollistern::app::SessionSettings settings() {
    hollistern::app::SessionSettings s;
    s.totp_frequency_mode = hollistern::app::TotpFrequencyMode::OncePerSession;
    return s;
  }
  hollistern::host::testing::AppRoad road;
  std::string failure;  // the application is not there
  std::string password_failure;  // no session code could be accepted, so no password comes unchallenged
};

RealRoad& real_road() {
  static RealRoad road;
  return road;
}

// The peer of one benchmark, up for its scope, and what the hosts need to find it; the benchmark is
// labelled with the peer's name (after `label`), and skipped when the peer is not there.
struct PeerScope {
  PeerScope(benchmark::State& state, std::int64_t peer, const std::string& label = "") {
    state.SetLabel(label.empty() ? peer_name(peer) : label + " " + peer_name(peer));
    if (peer == kScripted) {
      bridge = scripted_app();
      env = {{"XDG_RUNTIME_DIR", scripted_runtime_dir().string()}};
      in_process.emplace("XDG_RUNTIME_DIR", scripted_runtime_dir().c_str());
    } else if (!real_road().failure.empty()) {
      state.SkipWithError(real_road().failure.c_str());
      up = false;
    }
    env.emplace_back("USER", "bench-link");
  }
  NativeHostOptions host_options() const { return NativeHostOptions{HOLLISTERN_HOST_BIN, env}; }

  std::unique_ptr<ScriptedBridge> bridge;
  Env env;
  std::optional<hollistern::testing::ScopedEnv> in_process;
  bool up = true;
};

// A reply that is no success ends the measurement with its text.
bool failed(benchmark::State& state, const std::optional<std::string>& reply) {
  if (reply && reply->find(R"("success":true)") != std::string::npos) return false;
  state.SkipWithError(reply ? reply->c_str() : "no reply");
  return true;
}

// The round trip of a small message over a connected AF_UNIX stream pair, echoed by a thread.
std::vector<double> raw_unix_ping_pong(int rounds) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  std::thread echo([fd = fds[1]] {
    char buffer[256];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || ::write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
    }
  });
  const std::string ping(160, 'p');  // about one sealed ping frame
  std::vector<double> samples;
  char back[256];
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (::write(fds[0], ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) break;
    std::size_t got = 0;
    while (got < ping.size()) {
      const ssize_t n = ::read(fds[0], back, sizeof back);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    samples.push_back(elapsed_ms(start));
  }
  ::close(fds[0]);
  echo.join();
  ::close(fds[1]);
  return samples;
}

void report_raw(benchmark::State& state) { report_percentiles(state, raw_unix_ping_pong(2000), "raw_unix_"); }

// The host's resident memory now and at its peak, in KiB, from /proc.
void report_host_memory(benchmark::State& state, pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"VmRSS", "VmHWM"}) {
      if (line.starts_with(key)) state.counters[std::string(key) + "_kib"] = std::stod(line.substr(line.find(':') + 1));
    }
  }
}

// How many of a request one run sends, and the pause between them.
int rounds_of(std::size_t request, std::int64_t peer) {
  return request == kPassword && peer == kApp ? kAppPasswords : 200;
}
std::chrono::milliseconds interval_of(std::size_t request, std::int64_t peer) {
  return request == kPassword && peer == kApp ? kPasswordInterval : std::chrono::milliseconds(0);
}

// Args: request index, peer.
void BM_RunningHost(benchmark::State& state) {
  const auto request = static_cast<std::size_t>(state.range(0));
  const std::int64_t peer = state.range(1);
  PeerScope scope(state, peer, kForwarded[request].name);
  if (!scope.up) return;
  if (request == kPassword && peer == kApp && !real_road().password_failure.empty()) {
    state.SkipWithError(real_road().password_failure.c_str());
    return;
  }
  NativeHost host(scope.host_options());
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < rounds_of(request, peer); ++i) {
      if (i > 0) std::this_thread::sleep_for(interval_of(request, peer));
      const auto start = Clock::now();
      auto reply = host.request(kForwarded[request].request);
      samples.push_back(elapsed_ms(start));
      if (failed(state, reply)) break;
    }
  }
  report_host_memory(state, host.pid());
  host.close_input();
  host.wait();
  report_percentiles(state, samples);
  report_raw(state);
}
BENCHMARK(BM_RunningHost)
    ->ArgsProduct({{0, 1, 2, 3}, {kScripted, kApp}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The two connections of one forwarded request, in process: the liveness check (its own connection,
// handshake, token read, "auth", sealed ping and pong) and the request's own connection with a
// get_active_passkey_for_rp.
void BM_SplitRequest(benchmark::State& state) {
  const std::int64_t peer = state.range(0);
  PeerScope scope(state, peer);
  if (!scope.up) return;
  std::vector<double> liveness, request;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      if (!hollistern::host::bridge::check_app_running()) {
        state.SkipWithError("no pong");
        return;
      }
      liveness.push_back(elapsed_ms(start));
      start = Clock::now();
      hollistern::host::bridge::Runtime runtime(std::chrono::seconds(30));
      auto reply = hollistern::host::bridge::round_trip(
          runtime, [] { return std::string(R"({"type":"get_active_passkey_for_rp","rp_id":"example.com"})"); });
      request.push_back(elapsed_ms(start));
      if (!reply) {
        state.SkipWithError(reply.error().message().c_str());
        return;
      }
    }
  }
  report_percentiles(state, liveness, "liveness_");
  report_percentiles(state, request, "request_");
  report_raw(state);
}
BENCHMARK(BM_SplitRequest)->Arg(kScripted)->Arg(kApp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OneShotHost(benchmark::State& state) {
  const std::int64_t peer = state.range(0);
  PeerScope scope(state, peer);
  if (!scope.up) return;
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      auto reply = hollistern::testing::one_shot(scope.host_options(), kForwarded[0].request);
      samples.push_back(elapsed_ms(start));
      if (failed(state, reply)) break;
    }
  }
  report_percentiles(state, samples);
  report_raw(state);
}
BENCHMARK(BM_OneShotHost)->Arg(kScripted)->Arg(kApp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Headless Chromium with the test extension: each request over one port, then 50 one-shot messages;
// the extension times each round trip with performance.now().
void BM_ChromiumExtension(benchmark::State& state) {
  const std::int64_t peer = state.range(0);
  PeerScope scope(state, peer);
  if (!scope.up) return;
  json steps = json::array();
  for (std::size_t i = 0; i < kForwarded.size(); ++i) {
    steps.push_back({{"name", std::string("port_") + kForwarded[i].name},
                     {"form", "port"},
                     {"port", "bench"},
                     {"message", json::parse(kForwarded[i].request)},
                     {"repeat", rounds_of(i, peer)},
                     {"interval_ms", interval_of(i, peer).count()}});
  }
  steps.push_back(
      {{"name", "one_shot"}, {"form", "one_shot"}, {"message", json::parse(kForwarded[0].request)}, {"repeat", 50}});
  // A step the peer does not answer is named in the label; the others are still measured.
  std::string unanswered;
  for (auto _ : state) {
    hollistern::testing::HeadlessBrowser browser({HOLLISTERN_HOST_BIN, json({{"steps", steps}}).dump(), scope.env});
    for (const auto& step : steps) {
      const std::string name = step["name"];
      auto report = browser.report(name, std::chrono::seconds(300));
      if (!report) {
        state.SkipWithError(("no report of " + name).c_str());
        return;
      }
      const json value = json::parse(*report);
      if (value.contains("error") || !value["reply"].value("success", false)) {
        unanswered += " " + name + ": " + (value.contains("error") ? value["error"] : value["reply"]["error"]).dump();
        continue;
      }
      report_percentiles(state, value["times_ms"].get<std::vector<double>>(), name + "_");
    }
  }
  if (!unanswered.empty()) state.SetLabel(std::string(peer_name(peer)) + "; not answered:" + unanswered);
  report_raw(state);
}
BENCHMARK(BM_ChromiumExtension)->Arg(kScripted)->Arg(kApp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
