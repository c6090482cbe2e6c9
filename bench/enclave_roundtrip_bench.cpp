// What one command costs the application end to end: connect to the real daemon, run the mutual
// handshake, send one command and read its reply, for IsConfigured, GeneratePasswordV2 and
// GetTotpCode (median and 99th percentile as counters); beside it two floors measured in the same
// run: a plain local-socket ping-pong (connect, one line each way) and a reference server that runs
// the same handshake and one command as straight-line code. BM_SideBySide takes turns between all
// of them and prints the ratios, so the machine's load weighs on each alike. Last, the daemon's
// resident memory and threads idle, after a warm-up and after 10,000 commands more.
//
// Run it inside the private test environment, which gives the daemon a key store:
//   scripts/test-env -- build/<dir>/bench/enclave_roundtrip_bench
// The daemon is <build>/tarnwick-enclave/tarnwick-enclave beside this benchmark's directory, or the
// program named by $TARNWICK_ENCLAVE. The daemon serves only callers whose executable is named
// "hollistern-app", so at start this program copies itself to that name in a temporary directory
// and runs the copy. The daemon allows 30 password and TOTP commands a minute; the sensitive
// benchmarks therefore start a fresh daemon (set up and unlocked again, outside the timed part)
// every kSensitivePerDaemon commands.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hollistern/testing/enclave_client.h"
#include "hollistern/testing/run_as_caller.h"

extern char** environ;

namespace {

using hollistern::testing::LocalConnection;
using Clock = std::chrono::steady_clock;
using Secret = std::vector<std::uint8_t>;

using hollistern::testing::kCallerName;
using hollistern::testing::kDaemonVariable;
// Set for the copy of this program that runs the reference server.
constexpr char kReferenceVariable[] = "ROUNDTRIP_REFERENCE_SOCKET";
// Well below the daemon's 30 sensitive commands a minute.
constexpr int kSensitivePerDaemon = 25;
// The daemon admits 5 requests a second per connection; the memory run uses all five.
constexpr int kCommandsPerConnection = 5;
constexpr int kWarmUpCommands = 100;
constexpr int kMemoryRunCommands = 10'000;
// BM_SideBySide: in each round every fast path once per turn, then the sensitive commands on a
// daemon of their own (kSensitivePerDaemon at most).
constexpr int kSideBySideRounds = 20;
constexpr int kFastTurnsPerRound = 50;
constexpr int kSensitivePerRound = 10;  // of each: GeneratePasswordV2 and GetTotpCode

const std::string kIsConfigured = R"({"type":"IsConfigured"})";
const std::string kConfigured = R"({"type":"Configured","is_configured":false})";
const std::string kGetStorageTier = R"({"type":"GetStorageTier"})";
const std::string kSetup = R"({"type":"Setup","data":{"isbn":"978-0-14-044913-6","page1":12,"page2":345,)"
                           R"("template1":"{username} walked to {site}","template2":"at {site} {username} paused",)"
                           R"("default_username":"ada","password_length":20}})";
const std::string kUnlock = R"({"type":"UnlockSession","pepper":"granite orbit willow seventy lantern quiet"})";
const std::string kAddTotp =
    R"({"type":"AddTotpConfig","site":"example.com","username":"ada","secret":"JBSWY3DPEHPK3PXP"})";
const std::string kPassword = R"({"type":"GeneratePasswordV2","site":"example.com","username":"ada","counter":1})";
const std::string kTotp = R"({"type":"GetTotpCode","site":"example.com","username":"ada"})";

// ---- Running as "hollistern-app" ------------------------------------------------------------

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Before main: the copy under the admitted name replaces this process, remembering the daemon.
const bool kRunningAsCaller = hollistern::testing::run_as_caller("roundtrip-bench");

// ---- The client side, the same for every server ------------------------------------------

// Connect, handshake, one command, its reply: the reply line, or nothing.
std::optional<std::string> round_trip(const std::filesystem::path& socket, const Secret& secret,
                                      const std::string& command) {
  auto connection = LocalConnection::connect(socket);
  if (!connection) return std::nullopt;
  auto handshake = hollistern::testing::run_handshake(*connection, secret);
  if (!handshake.server_proved_secret || !connection->send_line(command)) return std::nullopt;
  return connection->read_line();
}

std::filesystem::path private_socket(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') throw std::runtime_error("run under scripts/test-env");
  return std::filesystem::path(runtime) / (std::string(name) + "-" + std::to_string(::getpid()) + ".sock");
}

// A listening local socket at `path` (blocking, for the floors' servers).
int listen_at(const std::filesystem::path& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    throw std::runtime_error("cannot listen at " + path.string());
  }
  return listener;
}

// ---- The floors ------------------------------------------------------------------------------

// Connect and one line each way to an echo thread: what any connection-per-command exchange costs
// at least.
class PingPongServer {
 public:
  PingPongServer() : path_(private_socket("pingpong")), listener_(listen_at(path_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        char buffer[256];
        const ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n > 0) (void)!::write(peer, buffer, static_cast<std::size_t>(n));
        ::close(peer);
      }
    });
  }
  PingPongServer(const PingPongServer&) = delete;
  PingPongServer& operator=(const PingPongServer&) = delete;
  ~PingPongServer() {
    stop_ = true;
    (void)LocalConnection::connect(path_);  // wakes the thread so it sees the stop
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool round_trip() const {
    auto connection = LocalConnection::connect(path_);
    return connection && connection->send_line(kIsConfigured) && connection->read_line();
  }

 private:
  std::filesystem::path path_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool send_all(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a peer's lines with one buffer, as any server would: the peer sends one line per turn.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line without its line feed; nothing at the end of the stream or on an error.
  std::optional<std::string> next() {
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

std::optional<std::uint64_t> unsigned_member(std::string_view line, std::string_view key) {
  auto value = hollistern::json::parse(line);
  if (!value || value->kind() != hollistern::json::Kind::Object) return std::nullopt;
  const hollistern::json::Value* member = value->find(key);
  if (member == nullptr || member->kind() != hollistern::json::Kind::Unsigned) return std::nullopt;
  return member->as_unsigned();
}

// The daemon's protocol for one IsConfigured as straight-line code: the same three exchanges, the
// two HMACs, SO_PEERCRED and one readlink, with no audit log, no limits and no event loop. What the
// daemon costs beyond this is its own. Serves one connection; false when the caller was refused.
bool serve_reference_connection(int peer, const Secret& secret) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  std::uint8_t nonce[32];
  if (::getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return false;
  if (!send_all(peer, R"({"ipc":"challenge","nonce":")" + hollistern::codec::hex_encode(nonce) + "\"}\n")) return false;

  LineReader lines(peer);
  auto answer = lines.next();
  if (!answer) return false;
  auto hmac = hollistern::codec::hex_decode(hollistern::testing::json_text_member(*answer, "hmac").value_or(""));
  auto app_nonce =
      hollistern::codec::hex_decode(hollistern::testing::json_text_member(*answer, "app_nonce").value_or(""));
  const auto pid = unsigned_member(*answer, "client_pid");
  auto expected = hollistern::crypto::hmac_sha256(secret, nonce);
  if (!hmac || !app_nonce || !pid || !expected || !hollistern::crypto::constant_time_equal(*hmac, *expected)) {
    return false;
  }
  if (cred.uid != ::getuid() || static_cast<std::uint64_t>(cred.pid) != *pid) return false;
  char target[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(*pid) + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || std::filesystem::path(std::string(target, static_cast<std::size_t>(n))).filename() != kCallerName) {
    return false;
  }
  auto server_hmac = hollistern::crypto::hmac_sha256(secret, *app_nonce);
  if (!server_hmac) return false;
  const std::string verdict =
      R"({"ipc":"authenticated","server_hmac":")" + hollistern::codec::hex_encode(*server_hmac) + "\"}\n";
  if (!send_all(peer, verdict)) return false;

  if (!lines.next()) return false;
  if (!send_all(peer, kConfigured + "\n")) return false;
  (void)lines.next();  // until the caller hangs up
  return true;
}

// The reference server's process: this program again, started with kReferenceVariable naming the
// socket and the secret's hex on standard input, so the reference pays for a process boundary just
// as the daemon does. Serves one connection after the other until it is killed.
int run_reference_server(const std::filesystem::path& socket) {
  std::string hex;
  if (!std::getline(std::cin, hex)) return 1;
  auto secret = hollistern::codec::hex_decode(hex);
  if (!secret) return 1;
  const int listener = listen_at(socket);
  for (;;) {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    (void)serve_reference_connection(peer, *secret);
    ::close(peer);
  }
}

// The CPU time all threads of process `pid` have used so far, in microseconds.
double process_cpu_micros(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
}

// Starts a program with `env` added and `input` on its standard input; the child's process id.
pid_t spawn_with_input(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arg_texts = args;
  arg_texts.insert(arg_texts.begin(), program);
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = env;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return pid;
}

// Waits until a socket file with `mode` is at `path`; throws when `pid` ends first or it takes long.
void wait_for_socket(const std::filesystem::path& path, pid_t pid, mode_t mode) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  struct stat st {};
  while (Clock::now() < deadline) {
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (mode == 0 || (st.st_mode & 0777) == mode)) return;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) throw std::runtime_error("the server ended at start-up");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the server did not start serving");
}

class ReferenceServer {
 public:
  ReferenceServer() : secret_(*hollistern::crypto::random_bytes(32)), socket_(private_socket("reference")) {
    pid_ = spawn_with_input(self_path().string(), {}, {std::string(kReferenceVariable) + "=" + socket_.string()},
                            hollistern::codec::hex_encode(secret_) + "\n");
    wait_for_socket(socket_, pid_, 0);
  }
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;
  ~ReferenceServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(socket_.c_str());
  }
  std::optional<std::string> round_trip(const std::string& command) const {
    return ::round_trip(socket_, secret_, command);
  }
  double cpu_micros() const { return process_cpu_micros(pid_); }

 private:
  Secret secret_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// ---- The daemon ------------------------------------------------------------------------------

class Daemon {
 public:
  Daemon() {
    secret_ = *hollistern::crypto::random_bytes(32);
    const std::string token = hollistern::codec::hex_encode(*hollistern::crypto::random_bytes(8));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') throw std::runtime_error("run under scripts/test-env");
    socket_ = std::filesystem::path(runtime) / ("hollistern-enclave-" + token + ".sock");
    pid_ = spawn_with_input(std::getenv(kDaemonVariable), {"--pipe-token", token}, {},
                            hollistern::codec::hex_encode(secret_) + "\n");
    // The daemon sets the socket's final mode after it listens.
    wait_for_socket(socket_, pid_, 0600);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::optional<std::string> round_trip(const std::string& command) const {
    return ::round_trip(socket_, secret_, command);
  }
  const Secret& secret() const { return secret_; }

  // The lines over one connection; false when a reply is missing.
  bool batch(const std::vector<std::string>& commands) const {
    auto connection = LocalConnection::connect(socket_);
    if (!connection) return false;
    if (!hollistern::testing::run_handshake(*connection, secret_).server_proved_secret) return false;
    std::string lines;
    for (const auto& command : commands) lines += command + "\n";
    if (!connection->send(lines)) return false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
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

  // A line of /proc/{pid}/status as a number ("VmRSS" in KiB, "Threads").
  std::int64_t status_value(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    }
    return -1;
  }

  double cpu_micros() const { return process_cpu_micros(pid_); }

 private:
  pid_t pid_ = -1;
  Secret secret_;
  std::filesystem::path socket_;
};

// A daemon for the sensitive commands, replaced by a fresh one (prepared outside the timing) before
// the minute's limit is near.
class SensitiveDaemon {
 public:
  // The daemon for the next sensitive command; an error text when one cannot be prepared.
  std::string ready() {
    if (daemon_ && served_ < kSensitivePerDaemon) return {};
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>();
    served_ = 0;
    return daemon_->prepare_sensitive();
  }
  std::optional<std::string> round_trip(const std::string& command) {
    ++served_;
    return daemon_->round_trip(command);
  }
  // Starts afresh at the next ready(), as a new round should.
  void retire() { daemon_.reset(); }

 private:
  std::unique_ptr<Daemon> daemon_;
  int served_ = 0;
};

// ---- Measuring ---------------------------------------------------------------------------------

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> micros, int percent) {
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  return micros[std::min(micros.size() - 1, micros.size() * static_cast<std::size_t>(percent) / 100)];
}

void report_percentiles(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 50);
  state.counters["p99_us"] = percentile(micros, 99);
}

std::string reply_type(const std::string& reply) {
  return hollistern::testing::json_text_member(reply, "type").value_or("?");
}

void BM_EnclaveRoundTrip(benchmark::State& state, const std::string* command, bool sensitive) {
  if (!kRunningAsCaller) {
    state.SkipWithError("could not run as hollistern-app");
    return;
  }
  std::unique_ptr<Daemon> plain;
  SensitiveDaemon sensitive_daemon;
  std::vector<double> micros;
  std::string type;
  for (auto _ : state) {
    if (sensitive) {
      if (auto problem = sensitive_daemon.ready(); !problem.empty()) {
        state.SkipWithError(("set-up failed: " + problem).c_str());
        return;
      }
    } else if (!plain) {
      plain = std::make_unique<Daemon>();
    }
    const auto start = Clock::now();
    auto reply = sensitive ? sensitive_daemon.round_trip(*command) : plain->round_trip(*command);
    const double took = micros_since(start);
    if (!reply) {
      state.SkipWithError("no reply");
      return;
    }
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
    type = reply_type(*reply);
  }
  report_percentiles(state, micros);
  state.SetLabel("reply " + type);  // shows that the measured path did the real work
}
BENCHMARK_CAPTURE(BM_EnclaveRoundTrip, IsConfigured, &kIsConfigured, false)->UseManualTime()->Iterations(2000);
BENCHMARK_CAPTURE(BM_EnclaveRoundTrip, GeneratePasswordV2, &kPassword, true)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(BM_EnclaveRoundTrip, GetTotpCode, &kTotp, true)->UseManualTime()->Iterations(200);

// The straight-line reference of the same exchange for IsConfigured.
void BM_ReferenceRoundTrip(benchmark::State& state) {
  if (!kRunningAsCaller) {
    state.SkipWithError("could not run as hollistern-app");
    return;
  }
  ReferenceServer reference;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = reference.round_trip(kIsConfigured);
    const double took = micros_since(start);
    if (reply != kConfigured) {
      state.SkipWithError("the reference server did not answer");
      return;
    }
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ReferenceRoundTrip)->UseManualTime()->Iterations(2000);

// The floor under both: connect and one line each way to an echo thread.
void BM_PlainSocketPingPong(benchmark::State& state) {
  PingPongServer echo;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!echo.round_trip()) {
      state.SkipWithError("ping-pong failed");
      return;
    }
    const double took = micros_since(start);
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_PlainSocketPingPong)->UseManualTime()->Iterations(2000);

// Everything above in turns, in one run, with the ratios the daemon is judged by (medians): daemon
// IsConfigured ÷ reference and ÷ ping-pong, GeneratePasswordV2 and GetTotpCode ÷ IsConfigured; and
// the CPU (all threads) that the daemon and the reference server spend per IsConfigured round trip.
void BM_SideBySide(benchmark::State& state) {
  if (!kRunningAsCaller) {
    state.SkipWithError("could not run as hollistern-app");
    return;
  }
  PingPongServer echo;
  ReferenceServer reference;
  Daemon daemon;
  SensitiveDaemon sensitive;
  std::vector<double> ping, straight, configured, password, totp;
  double daemon_cpu = 0;
  double reference_cpu = 0;

  // Times one call into `samples`; false when it did not get its answer.
  auto timed = [](std::vector<double>& samples, auto call) {
    const auto start = Clock::now();
    const bool answered = call();
    samples.push_back(micros_since(start));
    return answered;
  };
  for (auto _ : state) {
    for (int round = 0; round < kSideBySideRounds; ++round) {
      for (int turn = 0; turn < kFastTurnsPerRound; ++turn) {
        const double daemon_before = daemon.cpu_micros();
        const double reference_before = reference.cpu_micros();
        const bool ok = timed(ping, [&] { return echo.round_trip(); }) &&
                        timed(straight, [&] { return reference.round_trip(kIsConfigured) == kConfigured; }) &&
                        timed(configured, [&] { return daemon.round_trip(kIsConfigured) == kConfigured; });
        daemon_cpu += daemon.cpu_micros() - daemon_before;
        reference_cpu += reference.cpu_micros() - reference_before;
        if (!ok) {
          state.SkipWithError("a fast round trip failed");
          return;
        }
      }
      sensitive.retire();
      if (auto problem = sensitive.ready(); !problem.empty()) {
        state.SkipWithError(("set-up failed: " + problem).c_str());
        return;
      }
      for (int turn = 0; turn < kSensitivePerRound; ++turn) {
        auto is = [](const std::string& type) {
          return [type](const std::optional<std::string>& reply) { return reply && reply_type(*reply) == type; };
        };
        if (!timed(password, [&] { return is("PasswordV2")(sensitive.round_trip(kPassword)); }) ||
            !timed(totp, [&] { return is("TotpCode")(sensitive.round_trip(kTotp)); })) {
          state.SkipWithError("a sensitive round trip failed");
          return;
        }
      }
    }
  }
  const double p50_ping = percentile(ping, 50);
  const double p50_reference = percentile(straight, 50);
  const double p50_configured = percentile(configured, 50);
  state.counters["pingpong_us"] = p50_ping;
  state.counters["reference_us"] = p50_reference;
  state.counters["isconfigured_us"] = p50_configured;
  state.counters["password_us"] = percentile(password, 50);
  state.counters["totp_us"] = percentile(totp, 50);
  state.counters["daemon_cpu_us"] = daemon_cpu / static_cast<double>(configured.size());
  state.counters["reference_cpu_us"] = reference_cpu / static_cast<double>(straight.size());
  state.counters["x_reference"] = p50_configured / p50_reference;
  state.counters["x_pingpong"] = p50_configured / p50_ping;
  state.counters["password_x_isconf"] = percentile(password, 50) / p50_configured;
  state.counters["totp_x_isconf"] = percentile(totp, 50) / p50_configured;
}
BENCHMARK(BM_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory and threads of a fresh daemon, after a warm-up of kWarmUpCommands, after
// kMemoryRunCommands more and after as many again (the second growth shows whether the first is a
// leak or caches filling up). Each connection sends four IsConfigured (answered on the I/O thread)
// and one GetStorageTier (on the pool for blocking work, through the key store), so every thread
// works.
void BM_DaemonResidentMemory(benchmark::State& state) {
  if (!kRunningAsCaller) {
    state.SkipWithError("could not run as hollistern-app");
    return;
  }
  const std::vector<std::string> commands = {kIsConfigured, kIsConfigured, kGetStorageTier, kIsConfigured,
                                             kIsConfigured};
  static_assert(kCommandsPerConnection == 5);
  auto run = [&](const Daemon& daemon, int count) {
    for (int sent = 0; sent < count; sent += kCommandsPerConnection) {
      if (!daemon.batch(commands)) return false;
    }
    return true;
  };
  for (auto _ : state) {
    Daemon daemon;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let start-up settle
    const auto idle = static_cast<double>(daemon.status_value("VmRSS"));
    state.counters["threads_idle"] = static_cast<double>(daemon.status_value("Threads"));
    if (!run(daemon, kWarmUpCommands)) {
      state.SkipWithError("a command got no reply");
      return;
    }
    const auto warm = static_cast<double>(daemon.status_value("VmRSS"));
    if (!run(daemon, kMemoryRunCommands)) {
      state.SkipWithError("a command got no reply");
      return;
    }
    const auto after = static_cast<double>(daemon.status_value("VmRSS"));
    if (!run(daemon, kMemoryRunCommands)) {
      state.SkipWithError("a command got no reply");
      return;
    }
    const auto again = static_cast<double>(daemon.status_value("VmRSS"));
    state.counters["rss_idle_kib"] = idle;
    state.counters["rss_warm_kib"] = warm;
    state.counters["rss_after_10k_kib"] = after;
    state.counters["growth_pct"] = (after - warm) / warm * 100;
    state.counters["growth_next_10k_pct"] = (again - after) / after * 100;
    state.counters["threads"] = static_cast<double>(daemon.status_value("Threads"));
  }
}
BENCHMARK(BM_DaemonResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* socket = std::getenv(kReferenceVariable)) return run_reference_server(socket);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
