// The host's forwarded requests, request to reply, in one run against two peers side by side:
// - "scripted": the scripted bridge of test-support under a runtime directory of its own (real
//   WebSocket handshake, token file, "auth" and sealed frames, each reply sent at once): the host's
//   and the link's own cost;
// - "app": the real hollistern-app under the private X server, attached to the daemon run as the
//   user service, with the vault set up and unlocked, one session code accepted (OncePerSession), so
//   that a password request is answered without a challenge, and a TOTP configuration of its own
//   for "totp.example.com": host + bridge + daemon.
// Each figure stands beside its floors of the same run: a raw AF_UNIX ping-pong, a native-messaging
// frame through cat and, beside the password, the daemon's derivation CPU and its tier probe; the
// ratio is the figure. Against the application each figure also shows the daemon's CPU per request.
// - one running host driven by the harness: get_active_passkey_for_rp (the application answers
//   alone), has_totp_config, get_site_usernames_ipc and get_passkeys_for_rp (one daemon command),
//   generate_password_ipc and get_totp_code (paced within the bridge's budget, see below), 200 each,
//   with the host's memory while it forwards;
// - one forwarded request split into its liveness connection and its request connection, in process;
// - a one-shot message, a new host per message, from the harness;
// - the same requests from the test extension in headless Chromium over one connectNative port, and
//   one-shot sendNativeMessage.
// A request that fails ends its measurement with the reply as the reason.
// The binary carries the application's name, which the daemon asks of the client that sets up the
// vault. Run inside scripts/test-env --x11:
//   scripts/test-env --x11 -- build/<dir>/bench/road/hollistern_app
// The paced password and TOTP runs take 11 minutes each; to have both in that time, run them as two
// processes, each with a road of its own:
//   ... --benchmark_filter='BM_RunningHost/3/1'   and   ... --benchmark_filter='BM_RunningHost/5/1'
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/connection.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/scoped_env.h"
#include "host_bench_support.h"
#include "host_testing/app_road.h"
#include "host_testing/headless_browser.h"
#include "host_testing/native_host.h"
#include "host_testing/scripted_bridge.h"
#include "storage/site_password.h"
#include "storage/tier.h"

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
// The site whose TOTP configuration the road adds; the password's site has none of its own, so that
// its password stays behind the session code.
constexpr char kTotpSite[] = "totp.example.com";
const std::array<Forwarded, 6> kForwarded{{
    {"get_active_passkey_for_rp", R"({"action":"get_active_passkey_for_rp","rp_id":"example.com"})",
     "get_active_passkey_for_rp", R"({"type":"active_passkey","credential_id":null})"},
    {"has_totp_config", R"({"action":"has_totp_config","site":"example.com","username":"alice"})", "has_totp_config",
     R"({"type":"totp_config_status","has_config":false})"},
    {"get_site_usernames_ipc", R"({"action":"get_site_usernames_ipc","site":"example.com"})", "get_site_usernames",
     R"({"type":"site_usernames","usernames":["alice"],"signature":"5e"})"},
    {"generate_password_ipc", R"({"action":"generate_password_ipc","site":"example.com","username":"alice"})",
     "password_request",
     R"({"type":"password_generated","session_id":"s","password":"Qv7-Lm2!pX9#rT4w","username":"alice","signature":"5e"})"},
    {"get_passkeys_for_rp", R"({"action":"get_passkeys_for_rp","rp_id":"example.com"})", "get_passkeys_for_rp",
     R"({"type":"passkeys_for_rp","passkeys":[],"active_credential_id":null})"},
    {"get_totp_code", R"({"action":"get_totp_code","site":"totp.example.com","username":"alice"})", "get_totp_code",
     R"({"type":"totp_code","code":"123456","signature":"5e"})"},
}};
constexpr std::size_t kPassword = 3;
constexpr std::size_t kTotpCode = 5;
// The application lets the browser ask the daemon for 20 passwords and TOTP codes together in any
// minute (below the daemon's own 30): against the application each of those requests is paced at
// 3.2 s, which keeps any minute at 19 besides the code submitted at set-up. 200 of them take 11
// minutes; run the password and the TOTP benchmarks as two processes (--benchmark_filter) to
// measure both in that time, each process with a road of its own.
constexpr auto kBudgetedInterval = std::chrono::milliseconds(3200);
constexpr int kRounds = 200;
// The browser's run sends each request in turn: its budgeted ones are fewer, so that it stays short.
constexpr int kBrowserBudgetedRounds = 25;

bool budgeted(std::size_t request) { return request == kPassword || request == kTotpCode; }

enum Peer : std::int64_t { kScripted = 0, kApp = 1 };
const char* peer_name(std::int64_t peer) { return peer == kScripted ? "scripted" : "app"; }

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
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
    auto totp = hollistern::app::add_totp_config(road.oracle(), {.site = kTotpSite,
                                                                 .username = "alice",
                                                                 .secret = "JBSWY3DPEHPK3PXP",
                                                                 .issuer = {},
                                                                 .account = {},
                                                                 .algorithm = {},
                                                                 .digits = {},
                                                                 .period = {}});
    if (!totp) totp_failure = "the TOTP configuration could not be added: " + totp.error().message();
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
    // The longest the settings allow: the paced runs take 11 minutes, and not every request counts
    // as the user's activity.
    s.inactivity_timeout_minutes = 60;
    return s;
  }
  hollistern::host::testing::AppRoad road;
  std::string failure;  // the application is not there
  std::string password_failure;  // no session code could be accepted, so no password comes unchallenged
  std::string totp_failure;  // the daemon holds no configuration to make a code from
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

// The floors of a figure, sampled in the same run and in the same rhythm as the figure (back to
// back, or one sample in each pause of a paced run, when every step starts cold): the round trip of
// a small message over a connected AF_UNIX stream pair, echoed by a thread; of one native-messaging
// frame the size of a password reply through cat (the browser's pipe to the host and back, with no
// host behind it); and, with `derivation`, one site password as the daemon derives it in a memory
// tier (tier probe, session check, HKDF, rules, encoding), in process: its wall time and this
// thread's CPU, and the wall time of the tier probe alone, which asks the key store on every
// derivation.
class Floors {
 public:
  explicit Floors(bool derivation) : cat_(cat_options()) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) return;
    echo_ = std::thread([fd = fds_[1]] {
      char buffer[256];
      while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0 || ::write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
      }
    });
    if (derivation) open_derivation();
  }
  ~Floors() {
    cat_.close_stdin();
    if (echo_.joinable()) {
      ::shutdown(fds_[0], SHUT_RDWR);
      echo_.join();
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Floors(const Floors&) = delete;
  Floors& operator=(const Floors&) = delete;

  void sample() {
    unix_.push_back(unix_round_trip());
    pipe_.push_back(pipe_round_trip());
    if (enclave_) derive();
  }
  void report(benchmark::State& state) const {
    report_percentiles(state, unix_, "raw_unix_");
    report_percentiles(state, pipe_, "pipe_");
    report_percentiles(state, derivation_, "derivation_");
    report_percentiles(state, derivation_cpu_, "derivation_cpu_");
    report_percentiles(state, probe_, "tier_probe_");
  }

 private:
  static hollistern::testing::ChildOptions cat_options() {
    hollistern::testing::ChildOptions options;
    options.argv = {"/bin/cat"};
    options.keep_stdin_open = true;
    return options;
  }

  double unix_round_trip() {
    const std::string ping(160, 'p');  // about one sealed ping frame
    char back[256];
    const auto start = Clock::now();
    if (::write(fds_[0], ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) return 0;
    for (std::size_t got = 0; got < ping.size();) {
      const ssize_t n = ::read(fds_[0], back, sizeof back);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return elapsed_ms(start);
  }

  double pipe_round_trip() {
    const auto start = Clock::now();
    if (!cat_.write_stdin(pipe_frame_) || !cat_.read_stdout_exact(pipe_frame_.size())) return 0;
    return elapsed_ms(start);
  }

  void open_derivation() {
    using namespace hollistern::enclave;
    if (storage::probe_storage_tier() != StorageTier::OsKeychain) return;  // no key store: no floor
    auto enclave = std::make_unique<EnclaveStorage>();
    if (storage::open_session(*enclave, hollistern::enclave::testing::sample_answers(), StorageTier::OsKeychain,
                              hollistern::SecretBuffer(Bytes(32, 0x42)))) {
      enclave_ = std::move(enclave);
    }
  }

  void derive() {
    namespace storage = hollistern::enclave::storage;
    const double thread_start = thread_cpu_ms();
    auto start = Clock::now();
    benchmark::DoNotOptimize(storage::generate_password_v2(*enclave_, "https://www.example.com/login", "alice",
                                                           static_cast<std::uint32_t>(derivation_.size())));
    derivation_.push_back(elapsed_ms(start));
    derivation_cpu_.push_back(thread_cpu_ms() - thread_start);
    start = Clock::now();
    benchmark::DoNotOptimize(storage::probe_storage_tier());
    probe_.push_back(elapsed_ms(start));
  }

  int fds_[2] = {-1, -1};
  std::thread echo_;
  hollistern::testing::ChildProcess cat_;
  const std::string pipe_frame_ = NativeHost::frame(std::string(std::strlen(kForwarded[kPassword].reply) + 200, 'x'));
  std::unique_ptr<hollistern::enclave::EnclaveStorage> enclave_;
  std::vector<double> unix_, pipe_, derivation_, derivation_cpu_, probe_;
};

// The floors of an unpaced figure: 2000 samples back to back (200 with the derivation).
void report_floors(benchmark::State& state, bool derivation = false) {
  Floors floors(derivation);
  for (int i = 0; i < (derivation ? 200 : 2000); ++i) floors.sample();
  floors.report(state);
}

// The daemon's CPU time, from its process clock, in milliseconds.
double process_cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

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

// The pause before each request of one run: only the budgeted requests against the application wait.
std::chrono::milliseconds interval_of(std::size_t request, std::int64_t peer) {
  return budgeted(request) && peer == kApp ? kBudgetedInterval : std::chrono::milliseconds(0);
}

// Args: request index, peer.
void BM_RunningHost(benchmark::State& state) {
  const auto request = static_cast<std::size_t>(state.range(0));
  const std::int64_t peer = state.range(1);
  PeerScope scope(state, peer, kForwarded[request].name);
  if (!scope.up) return;
  if (peer == kApp) {
    const std::string& cause = request == kPassword   ? real_road().password_failure
                               : request == kTotpCode ? real_road().totp_failure
                                                      : real_road().failure;
    if (!cause.empty()) {
      state.SkipWithError(cause.c_str());
      return;
    }
  }
  NativeHost host(scope.host_options());
  std::vector<double> samples;
  const pid_t daemon = peer == kApp ? real_road().road.daemon_pid() : 0;
  const double daemon_start = daemon != 0 ? process_cpu_ms(daemon) : 0;
  // A paced figure's floors are sampled in its pauses, halfway between two requests.
  const auto pause = interval_of(request, peer);
  std::optional<Floors> paced_floors;
  if (pause.count() > 0) paced_floors.emplace(request == kPassword);
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      if (i > 0 && paced_floors) {
        std::this_thread::sleep_for(pause / 2);
        paced_floors->sample();
        std::this_thread::sleep_for(pause / 2);
      }
      const auto start = Clock::now();
      auto reply = host.request(kForwarded[request].request);
      samples.push_back(elapsed_ms(start));
      if (failed(state, reply)) break;
    }
  }
  if (daemon != 0 && !samples.empty()) {
    state.counters["daemon_cpu_per_request_ms"] =
        (process_cpu_ms(daemon) - daemon_start) / static_cast<double>(samples.size());
  }
  report_host_memory(state, host.pid());
  host.close_input();
  host.wait();
  report_percentiles(state, samples);
  if (paced_floors) {
    paced_floors->report(state);
  } else {
    report_floors(state, request == kPassword);
  }
}
BENCHMARK(BM_RunningHost)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {kScripted, kApp}})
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
  report_floors(state);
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
  report_floors(state);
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
                     {"repeat", budgeted(i) && peer == kApp ? kBrowserBudgetedRounds : kRounds},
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
  report_floors(state);
}
BENCHMARK(BM_ChromiumExtension)->Arg(kScripted)->Arg(kApp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
