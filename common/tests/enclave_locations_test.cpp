// Where both programs look for the daemon: the socket directory chosen from the environment, the
// private fallback directory and its refusals, and the socket names.
#include "hollistern/enclave_locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "hollistern/paths.h"
#include "hollistern/testing/scoped_env.h"

namespace hollistern::enclave_locations {
namespace {

using hollistern::testing::ScopedEnv;

// Builds the expected fallback path from the real user id, so for uid 1000 and base "/tmp" it
// gives "/tmp/hollistern-1000".
std::string own_dir_in(const std::string& base) { return base + "/hollistern-" + std::to_string(::getuid()); }

// Uses lstat so that a symbolic link is judged itself and not its target. The mask keeps the
// permission, set-id and sticky bits. A failed lstat gives 0, which can't pass for the 0700 the
// tests expect.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fresh directory for one case, inside the test's own data home.
std::filesystem::path scratch(const std::string& name) {
  const auto dir = std::filesystem::path(paths::data_home().value()) / "locations" / name;
  // Clears what an earlier run or an earlier loop pass left, since a directory still standing
  // would change what the case under test finds.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(SocketDirectoryPath, FollowsTheVariablesAndSkipsEmptyOrNonUtf8Ones) {
  struct Case {
    const char* runtime;
    const char* tmpdir;
    std::string expected;
  };
  // In "/var/\xfftmp" the hex escape ends at the t, which is no hex digit, so the string holds the
  // single byte 0xFF followed by "tmp".
  const Case cases[] = {
      {"/run/user/7", "/var/tmp", "/run/user/7"},
      {nullptr, "/var/tmp", own_dir_in("/var/tmp")},
      {nullptr, nullptr, own_dir_in("/tmp")},
      // Empty counts as unset, so a stray "XDG_RUNTIME_DIR=" never puts the socket in the working directory.
      {"", "/var/tmp", own_dir_in("/var/tmp")},
      {"", "", own_dir_in("/tmp")},
      // A name that is not UTF-8 text is skipped, by the daemon and the application alike.
      {"/run/\xff", "/var/tmp", own_dir_in("/var/tmp")},
      {nullptr, "/var/\xfftmp", own_dir_in("/tmp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(socket_directory_path(), c.expected);
  }
}

TEST(SocketNames, TheServiceNameOrTheTokensOwn) {
  EXPECT_EQ(socket_name(""), "hollistern-enclave");
  EXPECT_EQ(socket_name("00ff"), "hollistern-enclave-00ff");
  // With the runtime directory set, the full path is that directory, a slash, the socket name and
  // ".sock".
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(socket_path(socket_name("ab")).value(), "/run/user/7/hollistern-enclave-ab.sock");
}

TEST(SocketDirectory, TheRuntimeDirectoryIsUsedAsItIs) {
  // Only the parent is created here; the last component stays absent so that the test can tell
  // whether the lookup makes it.
  const auto missing = scratch("runtime") / "not-made";
  ScopedEnv runtime("XDG_RUNTIME_DIR", missing.c_str());
  EXPECT_EQ(socket_directory().value(), missing);
  EXPECT_FALSE(std::filesystem::exists(missing));  // the session makes it, not we
}

TEST(SocketDirectory, TheFallbackIsMadeForUsAloneWithItsParents) {
  // Neither "tmp" nor "deeper" exists yet, so the call has to make both of them as well as the
  // per-user directory.
  const auto base = scratch("made") / "tmp" / "deeper";
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmp("TMPDIR", base.c_str());
  // With a mask of 0 the modes checked below are those the code itself asks for. Under a mask of
  // 077, a directory requested with 0777 would also come out as 0700 and hide the mistake. The old
  // mask is put back before the first assertion, which may leave the test early.
  const mode_t old_mask = ::umask(0);
  auto dir = socket_directory();
  ::umask(old_mask);
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(*dir, own_dir_in(base.string()));
  EXPECT_EQ(mode_of(*dir), 0700U);
  EXPECT_EQ(mode_of(base), 0700U);
  // Found again as it was left.
  EXPECT_EQ(socket_directory().value(), *dir);
}

TEST(SocketDirectory, AFallbackThatIsNotOursAloneIsRefused) {
  struct Case {
    const char* name;
    // Receives the exact path the fallback will have, not yet existing, and puts the unacceptable
    // object there.
    std::function<void(const std::filesystem::path& dir)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"open to the group and others",
       [](const auto& dir) {
         std::filesystem::create_directory(dir);
         // Set in a separate step because the mode given at creation is cut by the process's
         // umask, while this one is applied exactly.
         std::filesystem::permissions(dir, std::filesystem::perms(0755));
       },
       "its mode is 0755, not 0700"},
      {"open to others only to enter",
       [](const auto& dir) {
         std::filesystem::create_directory(dir);
         // The single execute bit for others is enough for a refusal, even though they can neither
         // list nor write the directory.
         std::filesystem::permissions(dir, std::filesystem::perms(0701));
       },
       "its mode is 0701, not 0700"},
      {"a link to a directory of ours",
       [](const auto& dir) { std::filesystem::create_directory_symlink(dir.parent_path(), dir); },
       "it is a symbolic link"},
      {"a file", [](const auto& dir) { std::ofstream(dir) << "x"; }, "it is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass reuses the same name, so the object planted by the previous case is removed first.
    const auto base = scratch("refused");
    const auto dir = std::filesystem::path(own_dir_in(base.string()));
    c.plant(dir);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", base.c_str());
    auto refused = socket_directory();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Unsafe socket directory " + dir.string());
    // Stops the test before the next line would dereference a null cause.
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_EQ(refused.error().cause()->message(), c.reason);
    EXPECT_FALSE(socket_path("hollistern-enclave")) << "a socket path in a refused directory";
  }
}

TEST(SocketDirectory, AFallbackOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to give the directory away";
  const auto base = scratch("foreign");
  const auto dir = std::filesystem::path(own_dir_in(base.string()));
  std::filesystem::create_directory(dir);
  // The mode is the accepted one, which leaves the owner as the only ground for refusal.
  std::filesystem::permissions(dir, std::filesystem::perms(0700));
  // Ownership is changed last and by number, so no account with that id has to exist.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmp("TMPDIR", base.c_str());
  auto refused = socket_directory();
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->message(), "it belongs to uid 65534");
}

}  // namespace
}  // namespace hollistern::enclave_locations
