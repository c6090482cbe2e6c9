// The data directory, the vault marker and the launch flags on a private directory: where the
// directory is for each environment, the flags' order, a flag that is no plain file of ours passed
// over, and "verify" kept until the identity check is over.
#include "setup/markers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app_testing/install_test_support.h"
#include "hollistern/testing/scoped_env.h"
#include "hollistern/testing/support.h"

namespace hollistern::app::setup {
namespace {

using hollistern::testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(DataDirectory, ComesFromTheDataHomeTheHomeOrTheUserDatabase) {
  struct Case {
    const char* xdg_data_home;
    const char* home;
    std::string expected;
  };
  // The directory name has a capital H here, while the setup directory in the layout test is
  // lower-case. On a case-sensitive file system these are two different directories, so the
  // spelling matters. Empty and relative data homes both fall back to the home.
  const Case cases[] = {
      {"/data", "/home/u", "/data/Hollistern"},
      {nullptr, "/home/u", "/home/u/.local/share/Hollistern"},
      {"", "/home/u", "/home/u/.local/share/Hollistern"},
      {"relative/share", "/home/u", "/home/u/.local/share/Hollistern"},
      // Never a shared directory such as /tmp, where anyone could plant a launch flag.
      {nullptr, nullptr, hollistern::testing::user_database_home() + "/.local/share/Hollistern"},
      {nullptr, "", hollistern::testing::user_database_home() + "/.local/share/Hollistern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg_data_home ? c.xdg_data_home : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv home("HOME", c.home);
    auto dir = data_dir_location();
    ASSERT_TRUE(dir) << dir.error().chain();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

class MarkersTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: the scratch directory, then the path inside it,
  // then the variable that points to that path. Reordering the declarations would make an
  // initializer read a member that is not yet built.
  MarkersTest() : data_home_(fs::path(scratch_.path("share"))), env_("XDG_DATA_HOME", data_home_.c_str()) {}

  fs::path dir() const { return data_home_ / "Hollistern"; }
  void place(std::string_view flag) const {
    fs::create_directories(dir());
    std::ofstream(dir() / flag) << "x";
  }
  // symlink_status looks at the entry itself, so a link counts as present even if its target is
  // gone, and so does a directory.
  bool present(std::string_view flag) const {
    return fs::symlink_status(dir() / flag).type() != fs::file_type::not_found;
  }

  hollistern::testing::ScratchDir scratch_;
  fs::path data_home_;
  ScopedEnv env_;
  // Carries the pending check from one consume call to the next within a test. GoogleTest builds a
  // new fixture for each test, so nothing carries over between tests.
  IdentityCheckDue identity_check_;
};

TEST_F(MarkersTest, TheMarkerIsWrittenFoundAndRemoved) {
  EXPECT_FALSE(vault_marker_exists());
  EXPECT_TRUE(fs::is_directory(dir())) << "asking made the directory";
  delete_vault_marker();  // none there: nothing happens

  ASSERT_TRUE(write_vault_marker());
  EXPECT_TRUE(vault_marker_exists());
  // The marker's existence is all that counts, so the file is empty.
  EXPECT_EQ(fs::file_size(dir() / ".vault_configured"), 0u);
  std::ofstream(dir() / ".vault_configured") << "left over";
  ASSERT_TRUE(write_vault_marker());
  EXPECT_EQ(fs::file_size(dir() / ".vault_configured"), 0u) << "an existing marker is emptied";

  delete_vault_marker();
  EXPECT_FALSE(vault_marker_exists());
}

TEST_F(MarkersTest, OneFlagIsConsumedPerCallInItsOrder) {
  EXPECT_EQ(consume_reset_flag(identity_check_), "none");
  EXPECT_TRUE(fs::is_directory(dir()));

  place("reset_on_launch");
  place("full_reset_on_launch");
  // Both flags are waiting, and full_reset_on_launch is taken first. Only the flag that gave the
  // answer is removed; the other is left for the next call.
  EXPECT_EQ(consume_reset_flag(identity_check_), "full_reset");
  EXPECT_FALSE(present("full_reset_on_launch"));
  EXPECT_TRUE(present("reset_on_launch"));
  // The reset_on_launch flag gives the same answer as the full reset, so two waiting flags mean
  // two such answers before "none".
  EXPECT_EQ(consume_reset_flag(identity_check_), "full_reset");
  EXPECT_FALSE(present("reset_on_launch"));
  EXPECT_EQ(consume_reset_flag(identity_check_), "none");
}

TEST_F(MarkersTest, VerifyStaysTheAnswerUntilTheIdentityCheckIsOver) {
  place("verify_on_launch");
  place("full_reset_on_launch");
  // verify_on_launch comes before the reset flags. Its file is removed at once, so from here on
  // the pending check lives only in identity_check_, and the waiting reset is held back until that
  // is cleared.
  EXPECT_EQ(consume_reset_flag(identity_check_), "verify");
  EXPECT_FALSE(present("verify_on_launch"));
  EXPECT_TRUE(present("full_reset_on_launch"));
  // A reload of the page asks again: the check is still due.
  EXPECT_EQ(consume_reset_flag(identity_check_), "verify");
  EXPECT_TRUE(present("full_reset_on_launch"));

  identity_check_.due.store(false);  // the identity check succeeded
  // With the check no longer due, the reset flag that was waiting all along is consumed at last.
  EXPECT_EQ(consume_reset_flag(identity_check_), "full_reset");
  EXPECT_EQ(consume_reset_flag(identity_check_), "none");
}

TEST_F(MarkersTest, AFlagThatIsNoPlainFileOfOursAsksForNothing) {
  fs::create_directories(dir());
  const fs::path elsewhere = scratch_.path("elsewhere");
  std::ofstream(elsewhere) << "x";
  fs::create_directory(dir() / "verify_on_launch");
  // The link's target is a regular file owned by the same user, so a test that followed links
  // would accept this flag.
  fs::create_symlink(elsewhere, dir() / "full_reset_on_launch");
  // Another user's file; only the superuser can make one.
  const bool other_users_flag = ::geteuid() == 0;
  if (other_users_flag) {
    place("reset_on_launch");
    // A group of -1 leaves the group unchanged, so only the owner differs from the user running
    // the test.
    ASSERT_EQ(::chown((dir() / "reset_on_launch").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
  }

  // Asked twice, because one call takes at most one flag: a flag passed over on the first call
  // must not be accepted on the second either.
  for (int call = 0; call < 2; ++call) EXPECT_EQ(consume_reset_flag(identity_check_), "none");
  EXPECT_TRUE(fs::is_directory(dir() / "verify_on_launch"));
  EXPECT_TRUE(fs::is_symlink(dir() / "full_reset_on_launch"));
  // The target of the link must survive as well as the link itself.
  EXPECT_TRUE(fs::exists(elsewhere));
  // As superuser the foreign file was placed and has to remain. For other users it was never made,
  // so the expected presence is false.
  EXPECT_EQ(present("reset_on_launch"), other_users_flag);
  // The directory named verify_on_launch must not start an identity check either, or later calls
  // would go on answering "verify".
  EXPECT_FALSE(identity_check_.due.load());
}

}  // namespace
}  // namespace hollistern::app::setup
