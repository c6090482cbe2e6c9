// Where the sessions file lives and how it is guarded: a directory of the user's own, owner-only
// modes, whole-file replacement, and no link or foreign file ever read.
#include "session/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "hollistern/testing/captured_stderr.h"
#include "hollistern/testing/scoped_env.h"
#include "hollistern/testing/support.h"
#include "host_testing/host_test_support.h"
#include "session/manager.h"

namespace hollistern::host {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::ScopedEnv;

// Gives a test an empty directory of its own. Deleting it first keeps files, links and modes from
// an earlier run out of the result, so two tests must not share a name.
fs::path scratch(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "sessions-file-test" / std::string(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// lstat describes a link itself and not its target. The mask keeps the set-id and sticky bits
// along with the permissions, so comparing with 0700 also shows that none of those is set.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An entry with just an identifier and a code; the times stay at their defaults, which matters
// wherever a manager loads it and checks for expiry.
PersistedSession entry(std::string id) {
  PersistedSession e;
  e.session.session_id = std::move(id);
  e.session.displayed_totp_code = "123456";
  return e;
}

// Writes past save_sessions_file, so a test can store text that function would not produce. An
// existing file is truncated in place and keeps its mode and owner; the stream closes at the end
// of the statement.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(SessionsFile, LivesInADirectoryOfTheUsersOwnUnderTmpdir) {
  const std::string uid = std::to_string(::geteuid());
  {
    ScopedEnv tmpdir("TMPDIR", "/var/scratch");
    EXPECT_EQ(sessions_file_path(), fs::path("/var/scratch/hollistern-" + uid + "/hollistern_sessions.json"));
  }
  // An unset and an empty TMPDIR both lead to /tmp. The cast gives the two list elements one type,
  // without which the loop would not compile.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv tmpdir("TMPDIR", unset);
    EXPECT_EQ(sessions_file_path(), fs::path("/tmp/hollistern-" + uid + "/hollistern_sessions.json"));
  }
}

TEST(SessionsFile, IsWrittenOwnerOnlyAndReplacedWhole) {
  const fs::path dir = scratch("modes") / "hollistern-x";
  const fs::path file = dir / kSessionsFileName;
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  hollistern::testing::CapturedStderr captured;
  ASSERT_TRUE(save_sessions_file(file, {entry("a")}));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_NE(captured.text().find("[SessionManager] Saved 1 sessions to disk\n"), std::string::npos);

  ::chmod(file.c_str(), 0644);
  // The mode was just widened to 0644, so this save has to set 0600 again and not carry the old
  // mode over. Saving no sessions still writes a file, holding an empty array.
  ASSERT_TRUE(save_sessions_file(file, {}));
  EXPECT_EQ(mode_of(file), 0600u) << "a replaced file is owner-only again";
  EXPECT_EQ(hollistern::testing::read_file(file), "[]");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(SessionsFile, ReadsBackWhatWasSavedAndReportsTheCount) {
  const fs::path file = scratch("round-trip") / "hollistern-x" / kSessionsFileName;
  ASSERT_TRUE(save_sessions_file(file, {entry("a"), entry("b")}));
  hollistern::testing::CapturedStderr captured;
  auto loaded = load_sessions_file(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_NE(captured.text().find("[SessionManager] Loaded 2 sessions from disk\n"), std::string::npos);

  // Two entries with the same identifier are valid content. The manager keys its sessions by
  // identifier, so loading through it leaves one.
  write_text(file, "[" + json::to_json(entry("a")) + "," + json::to_json(entry("a")) + "]");
  {
    // The clock stands at the epoch so that entries with default times do not count as expired and
    // get dropped by load().
    testing::FakeWallClock clock(UtcTime{});
    SessionManager store(file, clock, crypto::kernel_random());
    store.load();
    EXPECT_EQ(store.sessions().size(), 1u) << "the later entry replaces the earlier";
  }
}

TEST(SessionsFile, UnreadableContentIsIgnoredWhole) {
  const fs::path dir = scratch("unreadable") / "hollistern-x";
  // The directory is made by hand here, and its mode would depend on the umask; it is set to 0700
  // next so that a refusal below comes from the content and not from the directory.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const fs::path file = dir / kSessionsFileName;
  // In order: an object where an array belongs, an element that is no session, text after the
  // array, a byte that is not valid UTF-8, and an empty file.
  for (std::string_view text : {std::string_view("{}"), std::string_view("[1]"), std::string_view("[] x"),
                                std::string_view("\xff[]"), std::string_view("")}) {
    write_text(file, text);
    hollistern::testing::CapturedStderr captured;
    EXPECT_FALSE(load_sessions_file(file)) << text;
    EXPECT_EQ(captured.text().find("Loaded"), std::string::npos) << text;
  }
  fs::remove(file);
  EXPECT_FALSE(load_sessions_file(file)) << "no file";
}

TEST(SessionsFile, LinksAndForeignFilesAreNeverUsed) {
  const fs::path base = scratch("links");
  const fs::path real_dir = base / "real";
  // The target holds a real entry, so a followed link would show itself either by loading it or by
  // overwriting it with an empty array.
  ASSERT_TRUE(save_sessions_file(real_dir / kSessionsFileName, {entry("a")}));

  // A directory that is a link is refused for reading and for writing.
  const fs::path linked_dir = base / "hollistern-link";
  fs::create_directory_symlink(real_dir, linked_dir);
  EXPECT_FALSE(load_sessions_file(linked_dir / kSessionsFileName));
  EXPECT_FALSE(save_sessions_file(linked_dir / kSessionsFileName, {}));
  EXPECT_NE(hollistern::testing::read_file(real_dir / kSessionsFileName), "[]");

  // A file that is a link is not followed.
  const fs::path dir = base / "hollistern-x";
  ASSERT_TRUE(save_sessions_file(dir / "other.json", {entry("b")}));
  fs::create_symlink(dir / "other.json", dir / kSessionsFileName);
  EXPECT_FALSE(load_sessions_file(dir / kSessionsFileName));
  // Reading through the link is refused, but saving succeeds, because the save puts a new file
  // under that name and does not write through the link.
  ASSERT_TRUE(save_sessions_file(dir / kSessionsFileName, {}));
  EXPECT_FALSE(fs::is_symlink(dir / kSessionsFileName)) << "the link is replaced, its target untouched";
  EXPECT_NE(hollistern::testing::read_file(dir / "other.json"), "[]");

  // A FIFO in the file's place neither blocks the start nor is read.
  fs::remove(dir / kSessionsFileName);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / kSessionsFileName).c_str(), 0600), 0);
  EXPECT_FALSE(load_sessions_file(dir / kSessionsFileName));
}

TEST(SessionsFile, AFileOrDirectoryOfAnotherUserIsIgnored) {
  // Only root can give files away with chown. Root can also read them whatever their mode, so the
  // refusals below must come from a check of the owner.
  if (::geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  const fs::path base = scratch("foreign");
  const fs::path file = base / "hollistern-x" / kSessionsFileName;
  ASSERT_TRUE(save_sessions_file(file, {entry("a")}));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(load_sessions_file(file));
  // The file is given back before the directory changes hands, so the next two refusals rest on
  // the directory's owner alone.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(file.parent_path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(load_sessions_file(file));
  EXPECT_FALSE(save_sessions_file(file, {}));
}

}  // namespace
}  // namespace hollistern::host
