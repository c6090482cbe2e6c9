// Helpers of the tests that run the real daemon built beside the application: where it is, running
// it as the user service would, and copies of it for the integrity check.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_testing/sample_answers.h"
#include "enclave_client/client.h"
#include "enclave_client/launch.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/keystore.h"
#include "hollistern/local_socket.h"
#include "hollistern/testing/support.h"

extern char** environ;

namespace hollistern::app::testing {

using namespace std::chrono_literals;

// The daemon this build made, whose digest the application carries.
inline const std::filesystem::path kDaemon = HOLLISTERN_TEST_DAEMON;

// oathtool's current code for the Base32 `secret` (default settings: SHA-1, six digits, 30 s), the
// daemon's independent oracle.
inline std::string oathtool_code(std::string_view secret) {
  const auto out = hollistern::testing::run_command({"oathtool", "--totp", "-b", std::string(secret)});
  EXPECT_EQ(out.status, 0);
  std::string code = out.out;
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

inline std::filesystem::path scratch_dir() {
  const char* root = std::getenv("HOLLISTERN_TEST_ROOT");
  std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : "/tmp") / "scratch";
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string file_digest(const std::filesystem::path& path) {
  return codec::hex_encode(*crypto::sha256(file_bytes(path)));
}

// An executable copy of `source` named like the daemon, with one byte changed when `flip_byte`.
inline std::filesystem::path daemon_copy(const std::filesystem::path& source, bool flip_byte,
                                         const std::string& dir_name = "copy") {
  auto bytes = file_bytes(source);
  if (flip_byte) bytes[bytes.size() / 2] ^= 0x01;
  const auto dir = scratch_dir() / dir_name;
  std::filesystem::create_directories(dir);
  const auto path = dir / "tarnwick-enclave";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Waits until something accepts connections at `socket`.
inline bool wait_for_listener(const std::filesystem::path& socket, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (local_socket::connect_socket(socket, 1s)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The daemon run as the user service runs it: no token, nothing on its standard input (so it takes
// its secret from the key store, making and storing one when there is none). Killed on release.
class ServiceDaemon {
 public:
  ServiceDaemon() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string log = (scratch_dir() / "service-daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string program = kDaemon.string();
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(wait_for_listener(service_socket_path().value())) << "the service daemon did not come up";
  }
  ~ServiceDaemon() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  ServiceDaemon(const ServiceDaemon&) = delete;
  ServiceDaemon& operator=(const ServiceDaemon&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const { return ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A client that starts the daemon at `executable` (by default the one this build made) and expects
// the digest this build carries.
inline EnclaveClient client_for(std::filesystem::path executable = kDaemon, ExchangeTimeouts timeouts = {},
                                bool keep_connection = true) {
  EnclaveClientOptions options;
  options.daemon_executable = std::move(executable);
  options.timeouts = timeouts;
  options.keep_connection = keep_connection;
  auto client = EnclaveClient::create(options);
  EXPECT_TRUE(client) << client.error().message();
  return std::move(*client);
}

// Removes every entry of the daemon's key-store service, so a daemon started next sets up anew.
inline void empty_key_store() {
  auto accounts = keystore::accounts(kKeystoreService);
  ASSERT_TRUE(accounts) << accounts.error().chain();
  for (const auto& account : *accounts) ASSERT_TRUE(keystore::remove(kKeystoreService, account));
}

}  // namespace hollistern::app::testing
