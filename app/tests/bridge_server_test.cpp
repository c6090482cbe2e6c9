// The bridge server's socket: where it lives, its modes, a stale socket, a second start, a runtime
// directory that cannot hold it, and the accept loop's peer check.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>

#include "app_testing/bridge_test_support.h"
#include "hollistern/bridge_socket.h"
#include "hollistern/testing/captured_stderr.h"

namespace hollistern::app::testing {
namespace {

using nlohmann::json;

const std::string kPing = R"({"type":"ping"})";

class BridgeServerTest : public BridgeFixture {};

// lstat looks at the path itself, so a link in place of the socket would show its own inode. A
// failed call is recorded without stopping the test, and the zeroed struct then gives inode 0.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST_F(BridgeServerTest, SocketIsOwnerOnlyInAPrivateDirectoryWhateverTheUmask) {
  // Umask 000 removes no bits, so owner-only modes have to come from the server itself. Umask 077
  // is the opposite end, where the owner's bits must still come through whole.
  for (mode_t mask : {mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    // The directory goes before each pass so that the server creates it and the socket under the
    // current mask. Otherwise the second pass would read the modes left by the first.
    std::filesystem::remove_all(runtime_dir_ / "hollistern");
    server_.reset();
    // The umask belongs to the whole process, so the changed value covers just the start and is
    // put back before the expectations run.
    const mode_t old = ::umask(mask);
    start_server();
    ::umask(old);
    const auto path = bridge::get_ipc_socket_path();
    EXPECT_EQ(path, runtime_dir_ / "hollistern" / "ipc.sock");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  }
}

TEST_F(BridgeServerTest, AStaleSocketDoesNotStopTheNextStartAndASecondStartBindsOnce) {
  // What a SIGKILLed instance leaves: a bound socket file nobody listens on.
  const auto path = bridge::get_ipc_socket_path();
  // bind creates the socket file but not its parent directory, so the directory has to exist
  // first.
  ASSERT_TRUE(hollistern::bridge::ensure_private_directory(path.parent_path()).has_value());
  // listen is never called on this descriptor, and closing a Unix socket does not remove its path,
  // so the file outlives it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  start_server();
  // The inode identifies the file bound by the first start. A second start that removed and bound
  // the path again would put another file there, even though both calls report success.
  const ino_t bound = inode_of(path);
  ASSERT_TRUE(server_->start().has_value());
  EXPECT_EQ(inode_of(path), bound);
  const auto events = run_bridge_client(authenticated({{{"op", "text"}, {"data", kPing}}, {{"op", "recv"}}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "text");
}

TEST_F(BridgeServerTest, ARuntimeDirectoryThatCannotHoldTheSocketFailsTheStartWithOneLine) {
  // A regular file as the runtime directory makes creating anything below it fail for root too,
  // which removed permission bits would not.
  const auto blocker = runtime_dir_ / "not-a-dir";
  std::ofstream(blocker) << "x";
  hollistern::testing::ScopedEnv env("XDG_RUNTIME_DIR", blocker.c_str());
  bridge::IpcServer server(handles());
  auto started = server.start();
  ASSERT_FALSE(started.has_value());
  const std::string quoted = fmt::format("\"{}\"", (blocker / "hollistern" / "ipc.sock").native());
  // Only the beginning is compared, because the text after the colon is the underlying reason and
  // is not fixed here.
  EXPECT_TRUE(started.error().message().starts_with("Cannot bind IPC socket " + quoted + ": "))
      << started.error().message();
  EXPECT_EQ(bridge::start_failure_line(started.error()),
            "IPC server failed to start: " + started.error().message() +
                " — browser extension will not receive TOTP/password events");
  EXPECT_TRUE(server.start().has_value());  // the run flag stays set: no second attempt

  // A fresh server is needed: the first one now reports success from start, so start_bridge would
  // have no failure to print.
  bridge::IpcServer another(handles());
  hollistern::testing::CapturedStderr captured;
  bridge::start_bridge(another);
  EXPECT_EQ(captured.text(),
            "[Hollistern] Starting IPC server...\n[Hollistern] " + bridge::start_failure_line(started.error()) + "\n");
}

TEST(BridgeSocketPath, AnEmptyOrMissingRuntimeDirectoryGivesAPerUserDirectoryUnderTmp) {
  const std::filesystem::path fallback = fmt::format("/tmp/hollistern-{}/ipc.sock", ::getuid());
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would not let the list's type be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    hollistern::testing::ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(bridge::get_ipc_socket_path(), fallback);
  }
  hollistern::testing::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/4242");
  EXPECT_EQ(bridge::get_ipc_socket_path(), std::filesystem::path("/run/user/4242/hollistern/ipc.sock"));
}

TEST(BridgeSocketPath, TheFallbackDirectoryIsMadePrivateAndTheServerListensThere) {
  hollistern::testing::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  hollistern::testing::FakeClock clock;
  PrivateConfigDir config("bridge-fallback");
  auto token = bridge::generate_ws_token();
  ASSERT_TRUE(token.has_value());
  bridge::IpcServer server(bridge::BridgeHandles{
      .app = bridge_context(clock, std::make_shared<RecordingEvents>(), std::make_shared<RecordingWindow>()),
      .token = std::make_shared<const SecretBuffer>(std::move(*token))});
  ASSERT_TRUE(server.start().has_value());
  const auto path = bridge::get_ipc_socket_path();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

TEST(BridgePrivateDirectory, LinksFilesAndOtherUsersDirectoriesAreRefused) {
  const auto root = fresh_runtime_dir();
  std::filesystem::create_directory(root / "real");
  // The link leads to a real directory, so a check that followed links would accept it.
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  std::ofstream(root / "file") << "x";
  std::vector<std::pair<std::string, std::string>> cases = {{"link", "it is a symbolic link"},
                                                            {"file", "it is not a directory"}};
  // Giving a directory to another uid needs root, so an ordinary run covers the link and the file
  // alone.
  if (::geteuid() == 0) {
    std::filesystem::create_directory(root / "theirs");
    ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
    cases.emplace_back("theirs", "it belongs to uid 65534");
  }
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    auto checked = hollistern::bridge::ensure_private_directory(root / name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), (root / name).native() + " is not a private directory of this user");
    // The outer message is the same for each case apart from the path; the particular reason sits
    // in the cause, which must exist before it is read.
    ASSERT_NE(checked.error().cause(), nullptr);
    EXPECT_EQ(checked.error().cause()->message(), reason);
  }
  // Two levels are missing here, so the parent has to be created as well as the private directory
  // itself.
  auto made = hollistern::bridge::ensure_private_directory(root / "new" / "hollistern");
  EXPECT_TRUE(made.has_value());
  EXPECT_EQ(mode_of(root / "new" / "hollistern"), 0700u);
  std::filesystem::remove_all(root);
}

// With the modes opened on purpose, only the accept loop's peer check stands between another user
// and the token check.
TEST_F(BridgeServerTest, APeerOfAnotherUserIsClosedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  start_server();
  const auto path = bridge::get_ipc_socket_path();
  // Another user needs search permission on both directories and write permission on the socket to
  // connect. The modes are opened after the start, which sets the tight ones.
  ASSERT_EQ(::chmod(runtime_dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  json script = authenticated({{{"op", "text"}, {"data", kPing}}, {{"op", "recv"}}});
  // The script still carries the valid token, so the changed uid is the one difference between the
  // refused run and the served one below.
  script["uid"] = 65534;
  const auto events = run_bridge_client(script);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "refused");
  // The same client as this user is served.
  script.erase("uid");
  const auto served = run_bridge_client(script);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0]["event"], "text");
}

}  // namespace
}  // namespace hollistern::app::testing
