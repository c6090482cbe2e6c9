// The socket server of the real daemon: where the socket goes, readiness for the service manager,
// a live or stale socket at the path, and the one-handshake-at-a-time gate with its time limit.
#include "daemon/server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "enclave_testing/daemon_harness.h"
#include "hollistern/keystore.h"
#include "storage/keyring.h"

namespace hollistern::enclave {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::LocalConnection;
using testing::Daemon;
using testing::TempDir;

const std::string kIsConfigured = R"({"type":"IsConfigured"})";
const std::string kConfigured = R"({"type":"Configured","is_configured":false})";

// The reply to the next line, as the stand-in application prints it.
std::optional<std::string> exchange(hollistern::testing::ChildProcess& app, const std::string& line,
                                    std::chrono::milliseconds timeout = 30s) {
  if (!app.write_stdin(line + "\n")) return std::nullopt;
  return app.read_stdout_line(timeout);
}

std::string reply_type(const std::optional<std::string>& line) {
  return line ? hollistern::testing::json_text_member(*line, "type").value_or("") : "";
}

// A datagram socket standing in for the service manager's notify socket.
class NotifyListener {
 public:
  // `name` is a path, or an abstract name when it starts with "@".
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') {
      address.sun_path[0] = '\0';
    } else {
      length += 1;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
  }
  ~NotifyListener() { ::close(fd_); }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

std::vector<std::uint8_t> key_store_secret() {
  auto stored = storage::read_entry(storage::entry::kIpcSharedSecret);
  if (!stored || !*stored) return {};
  return codec::hex_decode((*stored)->view()).value_or(std::vector<std::uint8_t>{});
}

TEST(ServiceDaemon, ServesTheWellKnownSocketAndReportsReadinessToAPathOrAnAbstractName) {
  TempDir notify_dir;
  const std::vector<std::string> names = {(notify_dir.path() / "notify").string(),
                                          "@hollistern-notify-" + testing::random_token()};
  for (const std::string& name : names) {
    NotifyListener notify(name);
    Daemon daemon(testing::DaemonOptions().as_service().with_env("NOTIFY_SOCKET", name));
    auto ready = notify.receive(20s);
    ASSERT_EQ(ready, "READY=1\n") << name << "\n" << daemon.process().stderr_text();
    // Readiness comes only once the socket is in place, private and listening.
    EXPECT_EQ(daemon.socket().filename(), "hollistern-enclave.sock");
    EXPECT_EQ(testing::mode_of(daemon.socket()), 0600);
    EXPECT_NE(daemon.process().stderr_text().find("[Enclave] Warning: No --pipe-token provided; using static IPC name"),
              std::string::npos);

    // Without a stdin secret the daemon took the key store's.
    daemon.use_secret(key_store_secret());
    auto run = daemon.app({kIsConfigured});
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.lines.back(), kConfigured);
  }
}

TEST(SocketPath, ALiveDaemonIsNotDisplacedButAStaleSocketFileIsReplaced) {
  TempDir shared;
  const auto runtime = shared.path() / "run";
  std::filesystem::create_directory(runtime);
  const std::string token = testing::random_token();
  const auto path = runtime / ("hollistern-enclave-" + token + ".sock");

  // A socket file whose listener is gone, as a killed daemon leaves it.
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  Daemon first(testing::DaemonOptions().with_token(token).in_runtime_dir(runtime));
  ASSERT_TRUE(first.wait_until_serving()) << first.process().stderr_text();

  Daemon second(testing::DaemonOptions().with_token(token).in_runtime_dir(runtime));
  EXPECT_EQ(second.process().wait(), 1);
  EXPECT_TRUE(second.process().stderr_text().ends_with("Error: Another daemon is serving " + path.string() + "\n"))
      << second.process().stderr_text();

  auto run = first.app({kIsConfigured});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines.back(), kConfigured);
  // The refused daemon gave up before it touched the key store's copy of the secret.
  EXPECT_EQ(key_store_secret(), first.secret());
}

TEST(SocketPath, WithoutAUsableRuntimeDirectoryTheSocketGoesIntoAPrivateDirectoryOfTheTemporaryOne) {
  const std::string own_dir = "hollistern-" + std::to_string(::getuid());
  // Empty counts as unset; a directory whose name is not UTF-8 text is not used either, as the
  // application would not look there.
  TempDir elsewhere;
  const auto not_utf8 = elsewhere.path() / "run-\xff";
  std::filesystem::create_directory(not_utf8);
  for (const std::string& runtime : {std::string(), not_utf8.string()}) {
    SCOPED_TRACE(runtime);
    TempDir tmp;
    const std::string token = testing::random_token();
    Daemon daemon(testing::DaemonOptions()
                      .with_token(token)
                      .with_env("XDG_RUNTIME_DIR", runtime)
                      .with_env("TMPDIR", (tmp.path() / "made" / "here").string()));
    const auto private_dir = tmp.path() / "made" / "here" / own_dir;
    const auto path = private_dir / ("hollistern-enclave-" + token + ".sock");
    ASSERT_TRUE(testing::eventually([&] { return testing::mode_of(path) == 0600; }, 20s))
        << daemon.process().stderr_text();
    EXPECT_EQ(testing::mode_of(private_dir), 0700);
    EXPECT_EQ(testing::mode_of(private_dir.parent_path()), 0700);  // made on the way, for us alone too
    auto run = testing::run_app(path, daemon.secret(), {kIsConfigured});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(not_utf8));
  }
}

TEST(SocketPath, APrivateDirectoryThatIsALinkOrOpenToOthersIsRefused) {
  const std::string own_dir = "hollistern-" + std::to_string(::getuid());
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> cases = {
      {"it is a symbolic link",
       [](const auto& dir) { std::filesystem::create_directory_symlink(dir.parent_path(), dir); }},
      {"its mode is 0755, not 0700",
       [](const auto& dir) {
         std::filesystem::create_directory(dir);
         std::filesystem::permissions(dir, std::filesystem::perms(0755));
       }},
  };
  for (const auto& [reason, plant] : cases) {
    SCOPED_TRACE(reason);
    TempDir planted;
    const auto dir = planted.path() / own_dir;
    plant(dir);
    Daemon refused(testing::DaemonOptions()
                       .with_token(testing::random_token())
                       .with_env("XDG_RUNTIME_DIR", std::nullopt)
                       .with_env("TMPDIR", planted.path().string()));
    EXPECT_EQ(refused.process().wait(), 1);
    EXPECT_TRUE(refused.process().stderr_text().ends_with(
        "Error: Failed to create socket listener\n\nCaused by:\n    Unsafe socket directory " + dir.string() +
        "\n    " + reason + "\n"))
        << refused.process().stderr_text();
  }
}

TEST(HandshakeGate, AdmitsOneHandshakeAtATimeAndDropsAStalledOneAfterFiveSeconds) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();

  auto stalled = LocalConnection::connect(daemon.socket());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->read_line(10s));  // the challenge, left unanswered
  const auto since = std::chrono::steady_clock::now();

  auto second = LocalConnection::connect(daemon.socket());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->closed_without_data(10s));

  EXPECT_TRUE(stalled->closed_without_data(30s));
  const auto held = std::chrono::steady_clock::now() - since;
  EXPECT_GE(held, 4500ms);
  EXPECT_LT(held, 20s);

  auto run = daemon.app({kIsConfigured});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines.back(), kConfigured);
}

// --- Blocking work beside the I/O thread ---

TEST(Threads, AKeyStoreThatHangsHoldsUpOnlyTheCommandsThatNeedIt) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  auto served = daemon.open_app();
  ASSERT_TRUE(served.read_stdout_line());

  testing::KeyStoreStopped key_store;
  // One key-store read and one tier probe: both threads for blocking work now wait on it.
  auto config = daemon.open_app();
  ASSERT_TRUE(config.read_stdout_line());
  ASSERT_TRUE(config.write_stdin(R"({"type":"HasStoredConfig"})"
                                 "\n"));
  auto tier = daemon.open_app();
  ASSERT_TRUE(tier.read_stdout_line());
  ASSERT_TRUE(tier.write_stdin(R"({"type":"GetStorageTier"})"
                               "\n"));

  // Meanwhile a new caller's handshake and the commands that need no key store are served.
  auto fresh = daemon.app({kIsConfigured, R"({"type":"GetTotpCode","site":"a.example","username":"ada"})"});
  ASSERT_EQ(fresh.status, 0) << daemon.process().stderr_text();
  ASSERT_EQ(fresh.lines.size(), 3u);
  EXPECT_EQ(fresh.lines[1], kConfigured);
  EXPECT_EQ(reply_type(fresh.lines[2]), "Error");
  EXPECT_EQ(exchange(served, kIsConfigured), kConfigured);
  EXPECT_EQ(config.read_stdout_line(200ms), std::nullopt);  // still waiting for the key store

  key_store.resume();
  EXPECT_EQ(config.read_stdout_line(), R"({"type":"IsLoaded","loaded":false})");
  EXPECT_EQ(reply_type(tier.read_stdout_line()), "StorageTierInfo");
}

TEST(Threads, AStalledHandshakeNeverDelaysAConnectionAlreadyServed) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_until_serving()) << daemon.process().stderr_text();
  auto served = daemon.open_app();
  ASSERT_TRUE(served.read_stdout_line());

  auto stalled = LocalConnection::connect(daemon.socket());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->read_line(10s));  // the challenge, left unanswered
  EXPECT_EQ(exchange(served, kIsConfigured), kConfigured);
  EXPECT_EQ(reply_type(exchange(served, R"({"type":"GetStorageTier"})")), "StorageTierInfo");
  // The stalled handshake still holds the gate: the replies above did not wait for it to end.
  auto turned_away = LocalConnection::connect(daemon.socket());
  ASSERT_TRUE(turned_away);
  EXPECT_TRUE(turned_away->closed_without_data(10s));
}

}  // namespace
}  // namespace hollistern::enclave
