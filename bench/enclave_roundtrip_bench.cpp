// What one command costs the application end to end: connect to the real daemon, run the mutual
// handshake, send one command and read its reply, for IsConfigured, GeneratePasswordV2 and
// GetTotpCode (median and 99th percentile as counters), beside a plain local-socket ping-pong
// (connect, one line each way) measured in the same run; and the daemon's resident memory idle and
// after 10,000 non-sensitive commands.
//
// Run it inside the private test environment, which gives the daemon a key store:
//   scripts/test-env -- build/<dir>/bench/enclave_roundtrip_bench
// The daemon is <build>/tarnwick-enclave/tarnwick-enclave beside this benchmark's directory, or the
// program named by $TARNWICK_ENCLAVE. The daemon serves only callers whose executable is named
// "hollistern-app", so at start this program copies itself to that name in a temporary directory
// and runs the copy. The daemon allows 30 password and TOTP commands a minute; the sensitive
// benchmarks therefore start a fresh daemon (set up and unlocked again, outside the timed part)
// every kSensitivePerDaemon iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hollistern/testing/enclave_client.h"

extern char** environ;

namespace {

using hollistern::testing::LocalConnection;
using Clock = std::chrono::steady_clock;

constexpr char kCallerName[] = "hollistern-app";
constexpr char kDaemonVariable[] = "TARNWICK_ENCLAVE";
// Well below the daemon's 30 sensitive commands a minute.
constexpr int kSensitivePerDaemon = 25;
// The daemon admits 5 requests a second per connection; the memory run uses all five.
constexpr int kCommandsPerConnection = 5;
constexpr int kMemoryRunCommands = 10'000;

const std::string kIsConfigured = R"({"type":"IsConfigured"})";
const std::string kSetup =
    R"({"type":"Setup","data":{"isbn":"978-0-14-044913-6","page1":12,"page2":345,)"
    R"("template1":"{username} walked to {site}","template2":"at {site} {username} paused",)"
    R"("default_username":"ada","password_length":20}})";
const std::string kUnlock = R"({"type":"UnlockSession","pepper":"granite orbit willow seventy lantern quiet"})";
const std::string kAddTotp =
    R"({"type":"AddTotpConfig","site":"example.com","username":"ada","secret":"JBSWY3DPEHPK3PXP"})";
const std::string kPassword = R"({"type":"GeneratePasswordV2","site":"example.com","username":"ada","counter":1})";
const std::string kTotp = R"({"type":"GetTotpCode","site":"example.com","username":"ada"})";

// ---- Running as "hollistern-app" ------------------------------------------------------------

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Before main: the copy under the admitted name replaces this process, remembering the daemon.
const bool kRunningAsCaller = [] {
  const std::filesystem::path self = self_path();
  if (self.filename() == kCallerName) return true;
  if (std::getenv(kDaemonVariable) == nullptr) {
    const auto daemon = self.parent_path().parent_path() / "tarnwick-enclave" / "tarnwick-enclave";
    ::setenv(kDaemonVariable, daemon.c_str(), 1);
  }
  std::string dir = (temp_root() / "roundtrip-bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return false;
  const auto copy = std::filesystem::path(dir) / kCallerName;
  std::filesystem::copy_file(self, copy);
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(copy.c_str(), argv.data());
  std::perror("execv");
  return false;
}();

// ---- The daemon ------------------------------------------------------------------------------

class Daemon {
 public:
  Daemon() {
    secret_ = *hollistern::crypto::random_bytes(32);
    const std::string token = hollistern::codec::hex_encode(*hollistern::crypto::random_bytes(8));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') throw std::runtime_error("run under scripts/test-env");
    socket_ = std::filesystem::path(runtime) / ("hollistern-enclave-" + token + ".sock");

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = std::getenv(kDaemonVariable);
    std::string flag = "--pipe-token";
    std::vector<char*> argv = {program.data(), flag.data(), const_cast<char*>(token.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    const std::string line = hollistern::codec::hex_encode(secret_) + "\n";
    (void)!::write(in[1], line.data(), line.size());
    ::close(in[1]);
    wait_until_serving();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Connect, handshake, one command, its reply: the reply line, or nothing.
  std::optional<std::string> round_trip(const std::string& command) const {
    auto connection = LocalConnection::connect(socket_);
    if (!connection) return std::nullopt;
    auto handshake = hollistern::testing::run_handshake(*connection, secret_);
    if (!handshake.server_proved_secret || !connection->send_line(command)) return std::nullopt;
    return connection->read_line();
  }

  // Several commands over one connection; false when a reply is missing.
  bool batch(const std::string& command, int count) const {
    auto connection = LocalConnection::connect(socket_);
    if (!connection) return false;
    if (!hollistern::testing::run_handshake(*connection, secret_).server_proved_secret) return false;
    std::string lines;
    for (int i = 0; i < count; ++i) lines += command + "\n";
    if (!connection->send(lines)) return false;
    for (int i = 0; i < count; ++i) {
      if (!connection->read_line()) return false;
    }
    return true;
  }

  // Set-up data, an unlocked session and a TOTP account, so the sensitive commands do real work.
  std::string prepare_sensitive() const {
    for (const std::string* command : {&kSetup, &kUnlock, &kAddTotp}) {
      auto reply = round_trip(*command);
      if (!reply || reply->find(R"("type":"Error")") != std::string::npos) return reply.value_or("no reply");
    }
    return {};
  }

  std::int64_t resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
  }

 private:
  void wait_until_serving() const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    struct stat st {};
    while (Clock::now() < deadline) {
      if (::stat(socket_.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("the daemon ended at start-up");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the daemon did not start serving");
  }

  pid_t pid_ = -1;
  std::vector<std::uint8_t> secret_;
  std::filesystem::path socket_;
};

// ---- Measuring ---------------------------------------------------------------------------------

void report_percentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_EnclaveRoundTrip(benchmark::State& state, const std::string* command, bool sensitive) {
  if (!kRunningAsCaller) {
    state.SkipWithError("could not run as hollistern-app");
    return;
  }
  std::unique_ptr<Daemon> daemon;
  int served = 0;
  std::vector<double> micros;
  std::string reply_type;
  for (auto _ : state) {
    if (!daemon || (sensitive && served == kSensitivePerDaemon)) {
      daemon.reset();
      daemon = std::make_unique<Daemon>();
      served = 0;
      if (sensitive) {
        if (auto problem = daemon->prepare_sensitive(); !problem.empty()) {
          state.SkipWithError(("set-up failed: " + problem).c_str());
          return;
        }
      }
    }
    const auto start = Clock::now();
    auto reply = daemon->round_trip(*command);
    const double took = micros_since(start);
    if (!reply) {
      state.SkipWithError("no reply");
      return;
    }
    ++served;
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
    reply_type = hollistern::testing::json_text_member(*reply, "type").value_or("?");
  }
  report_percentiles(state, std::move(micros));
  state.SetLabel("reply " + reply_type);  // shows that the measured path did the real work
}
BENCHMARK_CAPTURE(BM_EnclaveRoundTrip, IsConfigured, &kIsConfigured, false)->UseManualTime()->Iterations(2000);
BENCHMARK_CAPTURE(BM_EnclaveRoundTrip, GeneratePasswordV2, &kPassword, true)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(BM_EnclaveRoundTrip, GetTotpCode, &kTotp, true)->UseManualTime()->Iterations(200);

// The floor under the numbers above: connect and one line each way to an echo thread.
void BM_PlainSocketPingPong(benchmark::State& state) {
  const auto path = temp_root() / ("pingpong-" + std::to_string(::getpid()) + ".sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      char buffer[256];
      const ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n > 0) (void)!::write(peer, buffer, static_cast<std::size_t>(n));
      ::close(peer);
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto connection = LocalConnection::connect(path);
    if (!connection || !connection->send_line(kIsConfigured) || !connection->read_line()) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    const double took = micros_since(start);
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
  }
  stop = true;
  (void)LocalConnection::connect(path);  // wakes the echo thread so it sees the stop
  echo.join();
  ::close(listener);
  ::unlink(path.c_str());
  report_percentiles(state, std::move(micros));
}
BENCHMARK(BM_PlainSocketPingPong)->UseManualTime()->Iterations(2000);

// Resident memory of a fresh daemon, and after 10,000 IsConfigured commands over 2,000 connections.
void BM_DaemonResidentMemory(benchmark::State& state) {
  if (!kRunningAsCaller) {
    state.SkipWithError("could not run as hollistern-app");
    return;
  }
  for (auto _ : state) {
    Daemon daemon;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let start-up settle
    state.counters["rss_idle_kib"] = static_cast<double>(daemon.resident_kib());
    for (int sent = 0; sent < kMemoryRunCommands; sent += kCommandsPerConnection) {
      if (!daemon.batch(kIsConfigured, kCommandsPerConnection)) {
        state.SkipWithError("a command got no reply");
        return;
      }
    }
    state.counters["rss_after_10k_kib"] = static_cast<double>(daemon.resident_kib());
  }
}
BENCHMARK(BM_DaemonResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
