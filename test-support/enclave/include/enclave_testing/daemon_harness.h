// Helpers for the tests that run the real daemon: a private directory per daemon (its runtime and
// configuration directories), starting it the way the application or the service manager does,
// and running the stand-in application against it. Paths of the programs come from the build.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/crypto/random.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/enclave_client.h"
#include "hollistern/testing/support.h"

namespace hollistern::enclave::testing {

using hollistern::testing::ChildOptions;
using hollistern::testing::ChildProcess;

inline const std::string kDaemonProgram = TARNWICK_ENCLAVE_BIN;
inline const std::string kAppProgram = TEST_APP_BIN;
inline const std::string kImpostorProgram = TEST_IMPOSTOR_BIN;

// A fresh directory under $TMPDIR, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/d.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> random_secret() { return *crypto::random_bytes(32); }
inline std::string random_token() { return codec::hex_encode(*crypto::random_bytes(8)); }

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls `done` until it holds or `timeout` passes; its last answer.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the stand-in application printed and how it ended.
struct AppRun {
  int status = -1;
  std::vector<std::string> lines;  // the verdict line, then the replies
};

inline AppRun run_app(const std::filesystem::path& socket, const std::vector<std::uint8_t>& secret,
                      const std::vector<std::string>& command_lines, const std::string& program = kAppProgram) {
  ChildOptions options;
  options.argv = {program, "--socket", socket.string(), "--secret", codec::hex_encode(secret)};
  options.argv.insert(options.argv.end(), command_lines.begin(), command_lines.end());
  ChildProcess app(std::move(options));
  AppRun run;
  run.lines = split_lines(app.read_stdout_to_end());
  run.status = app.wait().value_or(-1);
  return run;
}

struct DaemonOptions {
  // Started by the application: "--pipe-token" and the secret's hex on standard input. Without a
  // token it starts as the service manager starts it (no arguments, standard input at its end).
  std::optional<std::string> token = random_token();
  std::optional<std::string> stdin_text;  // default: the secret's hex and a line feed, when a token is given
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The runtime directory to serve in, when not a fresh one of its own.
  std::optional<std::filesystem::path> runtime_dir;
  // A command line that starts the daemon, put in front of its own (limits, dropped rights).
  std::vector<std::string> launcher;
  // Further arguments, after the token's.
  std::vector<std::string> args;

  DaemonOptions& as_service() {
    token.reset();
    return *this;
  }
  DaemonOptions& with_token(std::string value) {
    token = std::move(value);
    return *this;
  }
  DaemonOptions& with_stdin(std::string text) {
    stdin_text = std::move(text);
    return *this;
  }
  // Sets (or with nothing, removes) a variable of the daemon's environment.
  DaemonOptions& with_env(std::string name, std::optional<std::string> value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  DaemonOptions& with_args(std::vector<std::string> more) {
    args = std::move(more);
    return *this;
  }
  DaemonOptions& in_runtime_dir(std::filesystem::path dir) {
    runtime_dir = std::move(dir);
    return *this;
  }
};

// One daemon with its own runtime directory (<dir>/run) and configuration home (<dir>/config).
class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {}) : secret_(random_secret()) {
    runtime_ = options.runtime_dir.value_or(dir_.path() / "run");
    config_ = dir_.path() / "config";
    if (!options.runtime_dir) {
      std::filesystem::create_directories(runtime_);
      std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    }
    ChildOptions child;
    child.argv = options.launcher;
    child.argv.push_back(kDaemonProgram);
    if (options.token) {
      child.argv.insert(child.argv.end(), {"--pipe-token", *options.token});
      socket_ = runtime_ / ("hollistern-enclave-" + *options.token + ".sock");
      child.stdin_text = options.stdin_text.value_or(codec::hex_encode(secret_) + "\n");
    } else {
      socket_ = runtime_ / "hollistern-enclave.sock";
      child.stdin_text = options.stdin_text.value_or("");
    }
    child.argv.insert(child.argv.end(), options.args.begin(), options.args.end());
    child.env = {
        {"XDG_RUNTIME_DIR", runtime_.string()}, {"XDG_CONFIG_HOME", config_.string()}, {"NOTIFY_SOCKET", std::nullopt}};
    child.env.insert(child.env.end(), options.env.begin(), options.env.end());
    process_.emplace(std::move(child));
  }

  // Waits until the socket file exists with its final mode, which the daemon sets after it listens,
  // so connections are accepted from then on; false when the daemon ended first or `timeout` passed.
  bool wait_until_serving(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->running()) return false;
      if (mode_of(socket_) == 0600) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  AppRun app(const std::vector<std::string>& command_lines, const std::string& program = kAppProgram) const {
    return run_app(socket_, secret_, command_lines, program);
  }

  // The stand-in application with its standard input kept open: after the handshake it sends one
  // line at a time as the test writes them, and prints each reply.
  ChildProcess open_app() const {
    ChildOptions options;
    options.argv = {kAppProgram, "--socket", socket_.string(), "--secret", codec::hex_encode(secret_)};
    options.keep_stdin_open = true;
    return ChildProcess(std::move(options));
  }

  ChildProcess& process() { return *process_; }
  const std::vector<std::uint8_t>& secret() const { return secret_; }
  void use_secret(std::vector<std::uint8_t> secret) { secret_ = std::move(secret); }
  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  std::filesystem::path audit_log() const { return config_ / "hollistern" / "audit.log"; }

 private:
  TempDir dir_;
  std::vector<std::uint8_t> secret_;
  std::filesystem::path runtime_;
  std::filesystem::path config_;
  std::filesystem::path socket_;
  std::optional<ChildProcess> process_;
};

// Stops the test environment's Secret Service (gnome-keyring-daemon, found by the environment's
// marker) until the object goes, so that every key-store call waits: a key store that hangs.
class KeyStoreStopped {
 public:
  KeyStoreStopped() {
    const char* root = std::getenv("HOLLISTERN_TEST_ROOT");
    if (root == nullptr) throw std::runtime_error("run under scripts/test-env");
    const std::string marker = std::string("HOLLISTERN_TEST_ROOT=") + root;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != "gnome-keyring-d") continue;
      std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
      const std::string environ_text((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
      if (environ_text.find(marker + '\0') == std::string::npos) continue;
      pid_ = std::stoi(entry.path().filename().string());
      break;
    }
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("no key store of this environment to stop");
  }
  KeyStoreStopped(const KeyStoreStopped&) = delete;
  KeyStoreStopped& operator=(const KeyStoreStopped&) = delete;
  ~KeyStoreStopped() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The audit log's records, checked with an HMAC chain computed by an independent script; the
// script's output is the number of records. Empty when the chain does not verify.
inline std::optional<int> verify_audit_log(const std::filesystem::path& log, const std::vector<std::uint8_t>& key) {
  const auto script = hollistern::testing::source_dir() / "tarnwick-enclave" / "tests" / "verify_audit_log.py";
  auto out = hollistern::testing::run_command({"python3", script.string(), log.string(), codec::hex_encode(key)});
  if (out.status != 0) return std::nullopt;
  return std::stoi(out.out);
}

}  // namespace hollistern::enclave::testing
