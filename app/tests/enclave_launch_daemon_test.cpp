// Starting and attaching to the real daemon: the attach path's checks on the user service, the
// search for the executable, the digest check, the start from the checked descriptor, the wait for
// the socket, a daemon that stops answering, and another process that holds its handshake gate.
#include "enclave_client/launch.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "app_testing/enclave_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "enclave_client/client.h"
#include "enclave_client/methods.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/child_process.h"

namespace hollistern::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

std::optional<std::string> stored_secret() {
  auto value = keystore::read(kKeystoreService, kIpcSecretAccount);
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->view());
}

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

TEST(DaemonCandidates, AppdirThenOwnDirectoryThenFirstPathHitThenBuildFolders) {
  const auto scratch = testing::scratch_dir() / "candidates";
  for (const char* dir : {"empty", "first", "second"}) std::filesystem::create_directories(scratch / dir);
  for (const char* dir : {"first", "second"}) std::ofstream(scratch / dir / "tarnwick-enclave") << "x";
  ScopedEnv appdir("APPDIR", "/opt/hollistern.AppDir");
  const std::string path =
      (scratch / "empty").string() + "::" + (scratch / "first").string() + ":" + (scratch / "second").string();
  ScopedEnv path_env("PATH", path.c_str());

  const auto own_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::vector<std::filesystem::path> expected{
      "/opt/hollistern.AppDir/usr/bin/tarnwick-enclave",
      own_dir / "tarnwick-enclave",
      own_dir.parent_path() / "usr/bin/tarnwick-enclave",
      scratch / "first" / "tarnwick-enclave",
      "../../../tarnwick-enclave/target/release/tarnwick-enclave",
      "../../../tarnwick-enclave/target/debug/tarnwick-enclave",
  };
  EXPECT_EQ(daemon_candidates(), expected);

  ScopedEnv no_appdir("APPDIR", "");
  EXPECT_EQ(daemon_candidates().front(), own_dir / "tarnwick-enclave");
}

TEST(StartEnclave, ExecutablesThatCannotBeUsed) {
  const auto dir_candidate = testing::scratch_dir() / "dir" / "tarnwick-enclave";
  std::filesystem::create_directories(dir_candidate);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/nonexistent/tarnwick-enclave",
       "Tarnwick enclave binary not found. Tried: [\"/nonexistent/tarnwick-enclave\"]"},
      {dir_candidate, "Failed to read enclave binary for hash verification"},
  };
  for (const auto& [executable, error] : cases) {
    SCOPED_TRACE(executable);
    EnclaveClient client = testing::client_for(executable);
    auto started = start_enclave(client);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), error);
    EXPECT_FALSE(client.child_pid());
  }
}

TEST(StartEnclave, AnExecutableChangedByOneByteIsNeitherTrustedNorStarted) {
  ASSERT_TRUE(keystore::remove(kKeystoreService, kIpcSecretAccount));
  EnclaveClient client = testing::client_for(testing::daemon_copy(testing::kDaemon, /*flip_byte=*/true));
  const auto socket = client.socket_path();
  auto started = start_enclave(client);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), kIntegrityFailure);
  EXPECT_FALSE(client.child_pid());
  EXPECT_FALSE(stored_secret()) << "the secret went to the key store for a daemon we do not trust";
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(StartEnclave, SpawnsTheBuiltDaemonAndStoresItsSecretForLaterAttaches) {
  ASSERT_TRUE(keystore::remove(kKeystoreService, kIpcSecretAccount));
  EnclaveClient spawner = testing::client_for();
  ASSERT_TRUE(start_enclave(spawner));
  const auto pid = spawner.child_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(spawner.socket_path(), private_socket_path(spawner.pipe_token_hex()).value());
  auto configured = is_configured(spawner);
  EXPECT_EQ(configured, Result<bool>(false)) << testing::error_of(configured);

  const auto secret = stored_secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_TRUE(is_lower_hex(*secret));

  // The stored secret is the one the daemon holds: reached by the service path, a second client
  // attaches with it and is served.
  std::filesystem::rename(spawner.socket_path(), service_socket_path().value());
  {
    EnclaveClient attacher = testing::client_for("/nonexistent/tarnwick-enclave");
    ASSERT_TRUE(start_enclave(attacher));
    EXPECT_EQ(attacher.socket_path(), service_socket_path().value());
    EXPECT_FALSE(attacher.child_pid());
    auto attached = is_configured(attacher);
    EXPECT_EQ(attached, Result<bool>(false)) << testing::error_of(attached);
  }
  EXPECT_FALSE(testing::process_gone(*pid)) << "releasing an attached client stopped the daemon";

  EXPECT_TRUE(stop_enclave(spawner));
  EXPECT_TRUE(testing::process_gone(*pid));
  EXPECT_FALSE(spawner.child_pid());
  EXPECT_TRUE(stop_enclave(spawner));
  std::filesystem::remove(service_socket_path().value());
}

// The parent-death signal follows the thread that forked, so a start on a thread that then ends must
// not take the daemon with it; the daemon also holds the lifeline pipe that ends it with this process.
TEST(StartEnclave, ADaemonStartedOnAThreadThatEndsServesOnAndHoldsTheLifeline) {
  EnclaveClient spawner = testing::client_for();
  std::thread([&] { ASSERT_TRUE(start_enclave(spawner)); }).join();
  const auto pid = spawner.child_pid();
  ASSERT_TRUE(pid);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(testing::process_gone(*pid)) << "the daemon ended with the thread that started it";
  auto configured = is_configured(spawner);
  EXPECT_EQ(configured, Result<bool>(false)) << testing::error_of(configured);

  std::ifstream cmdline(fmt::format("/proc/{}/cmdline", *pid));
  const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(arguments.find(std::string("--parent-lifeline") + '\0'), std::string::npos);
  std::error_code ec;
  const auto lifeline = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/3", *pid), ec);
  EXPECT_TRUE(lifeline.native().starts_with("pipe:")) << lifeline << " " << ec.message();
  EXPECT_TRUE(stop_enclave(spawner));
}

TEST(StartEnclave, GivesUpOnAnExecutableThatNeverBinds) {
  // A real program that reads its secret and never creates the socket; its own digest is the
  // expected one.
  const auto never_binds = testing::daemon_copy(HOLLISTERN_TEST_NEVER_BINDS, false, "never-binds");
  EnclaveClientOptions options;
  options.daemon_executable = never_binds;
  options.expected_daemon_digest = testing::file_digest(never_binds);
  auto client = EnclaveClient::create(options);
  ASSERT_TRUE(client);

  const auto began = std::chrono::steady_clock::now();
  auto started = start_enclave(*client);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Timed out waiting for enclave IPC endpoint after 8 s");
  EXPECT_GE(took, kSocketWait);
  // The key-store write may take its full wait before the socket wait starts.
  EXPECT_LT(took, kSocketWait + kKeystoreWriteWait + 2s);
  EXPECT_TRUE(client->child_pid());
}

TEST(StartEnclave, AttachesToTheRunningServiceOnlyWithTheSecretItHolds) {
  const auto secret = *crypto::random_bytes(kIpcSecretSize);
  const std::string hex = codec::hex_encode(secret);
  ASSERT_TRUE(keystore::write(kKeystoreService, kIpcSecretAccount, hex));
  testing::ServiceDaemon service;

  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool attaches;
  };
  const Case cases[] = {
      {"lower-case hex", hex, true},
      {"upper-case hex", upper, true},
      {"62 digits", hex.substr(0, 62), false},
      {"66 digits", hex + "00", false},
      {"not hex", "zz" + hex.substr(2), false},
      {"no entry", std::nullopt, false},
      {"a secret the daemon does not hold", codec::hex_encode(*crypto::random_bytes(kIpcSecretSize)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_TRUE(keystore::write(kKeystoreService, kIpcSecretAccount, *c.stored));
    } else {
      ASSERT_TRUE(keystore::remove(kKeystoreService, kIpcSecretAccount));
    }
    EnclaveClient client = testing::client_for();
    ASSERT_TRUE(start_enclave(client));
    EXPECT_EQ(client.socket_path() == service_socket_path().value(), c.attaches);
    EXPECT_EQ(client.child_pid().has_value(), !c.attaches);
    auto configured = is_configured(client);
    EXPECT_TRUE(configured) << configured.error().chain();
    EXPECT_TRUE(std::filesystem::exists(service_socket_path().value())) << "the service socket was removed";
  }
  EXPECT_TRUE(service.alive());
}

TEST(StartEnclave, AStaleServiceSocketIsRemovedAndADaemonSpawned) {
  std::filesystem::remove(service_socket_path().value());  // an earlier daemon's, which daemons never remove
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, service_socket_path().value().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, with nobody listening
  }
  EnclaveClient client = testing::client_for();
  ASSERT_TRUE(start_enclave(client));
  EXPECT_TRUE(client.child_pid());
  EXPECT_FALSE(std::filesystem::exists(service_socket_path().value()));
  auto configured = is_configured(client);
  EXPECT_TRUE(configured) << testing::error_of(configured);
}

// A listener at the service path whose file belongs to `file_uid` and which a process running as
// `peer_uid` serves. Only the superuser can make one.
class ForeignListener {
 public:
  ForeignListener(uid_t file_uid, uid_t peer_uid) {
    const std::string path = service_socket_path().value().string();
    std::filesystem::remove(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
      if (::chown(path.c_str(), file_uid, static_cast<gid_t>(-1)) != 0) ::_exit(1);
      if (::setresuid(peer_uid, peer_uid, peer_uid) != 0) ::_exit(1);
      ::listen(fd, 8);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    }
    EXPECT_TRUE(testing::wait_for_listener(service_socket_path().value()));
  }
  ~ForeignListener() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove(service_socket_path().value());
  }

 private:
  pid_t pid_ = -1;
};

TEST(StartEnclave, AServiceSocketOrDaemonOfAnotherUserIsNotAttached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
  constexpr uid_t kNobody = 65534;
  testing::store_service_secret();
  const std::pair<uid_t, uid_t> cases[] = {{kNobody, 0}, {0, kNobody}};
  for (const auto& [file_uid, peer_uid] : cases) {
    SCOPED_TRACE(::testing::Message() << "file uid " << file_uid << ", peer uid " << peer_uid);
    ForeignListener foreign(file_uid, peer_uid);
    EnclaveClient client = testing::client_for();
    ASSERT_TRUE(start_enclave(client));
    EXPECT_NE(client.socket_path(), service_socket_path().value());
    EXPECT_TRUE(client.child_pid());
    EXPECT_TRUE(std::filesystem::exists(service_socket_path().value())) << "a socket that is not ours was removed";
  }
}

// Whether the kernel reports the process as stopped ("T" in /proc/{pid}/stat), within a few seconds.
bool wait_until_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto after_name = content.rfind(')');
    if (after_name != std::string::npos && content.size() > after_name + 2 && content[after_name + 2] == 'T')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(StartEnclave, ADaemonThatStopsAnsweringFailsTheCommandInTimeAndServesAgainLater) {
  constexpr auto kReplyTimeout = 1s;
  EnclaveClient client = testing::client_for(testing::kDaemon, {.connect = 2s, .reply = kReplyTimeout});
  ASSERT_TRUE(start_enclave(client));
  auto first = is_configured(client);
  ASSERT_TRUE(first) << testing::error_of(first);

  ASSERT_EQ(::kill(*client.child_pid(), SIGSTOP), 0);
  // The stop takes effect a moment after kill returns.
  ASSERT_TRUE(wait_until_stopped(*client.child_pid()));
  const auto began = std::chrono::steady_clock::now();
  auto stalled = is_configured(client);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(::kill(*client.child_pid(), SIGCONT), 0);
  ASSERT_FALSE(stalled);
  // On the connection kept from the first command the request goes out; its reply never comes.
  EXPECT_EQ(stalled.error().message(), "Failed to read response from socket");
  EXPECT_GE(took, kReplyTimeout);
  EXPECT_LT(took, kReplyTimeout + 2s);

  // Once it runs again, the daemon first finishes with the connection we gave up on.
  Result<bool> again = fail("not tried");
  for (int attempt = 0; attempt < 20 && !again; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    again = is_configured(client);
  }
  EXPECT_TRUE(again) << again.error().chain();
}

// A local process without the secret that takes the daemon's one-handshake gate: it connects, reads
// the challenge and never answers. It tries again while the gate is still held a moment for the
// start's own readiness probe. Its lines: "challenge" once it holds the gate, then "closed" when the
// daemon drops it without another byte.
constexpr char kStallerScript[] = R"(
import socket, sys, time
for attempt in range(200):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    line = b""
    while not line.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        line += chunk
    if line:
        break
    s.close()
    time.sleep(0.01)
else:
    sys.exit(2)
print("challenge", flush=True)
rest = s.recv(4096)
print("closed" if rest == b"" else "answered", flush=True)
)";

TEST(HandshakeGate, AnotherProcessStallingItsHandshakeDelaysACommandButDoesNotFailIt) {
  EnclaveClient client = testing::client_for();
  ASSERT_TRUE(start_enclave(client));

  hollistern::testing::ChildOptions options;
  options.argv = {"/usr/bin/python3", "-c", kStallerScript, client.socket_path().string()};
  hollistern::testing::ChildProcess staller(std::move(options));
  ASSERT_EQ(staller.read_stdout_line(), "challenge") << staller.stderr_text();

  const auto began = std::chrono::steady_clock::now();
  auto configured = is_configured(client);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(configured) << testing::error_of(configured);
  EXPECT_FALSE(*configured);
  // The command got through once the daemon had dropped the staller at its handshake bound, which
  // is longer than the client's former one second of retries.
  EXPECT_EQ(staller.read_stdout_line(), "closed");
  EXPECT_EQ(staller.wait(), 0);
  EXPECT_GE(took, ipc_handshake::kHandshakeTimeout - 1s);
}

}  // namespace
}  // namespace hollistern::app
