// The installation layout on a private home: where each directory is for each environment, the
// browser table and its presence rule, the first-run test, and paths as JSON and display text.
#include "setup/layout.h"

#include <gtest/gtest.h>

#include "app_testing/install_test_support.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::ScopedEnv;
using hollistern::testing::TempHome;

TEST(InstallLayout, DirectoriesFollowTheHomeAndTheDataHome) {
  struct Case {
    const char* home;
    const char* xdg_data_home;
    std::string home_dir;
    std::string setup_dir;
  };
  // A relative data home is ignored in favour of the home directory, and an empty HOME is treated
  // like an unset one. The last two rows take their expected values from the user database, so
  // they hold for whichever account runs the test.
  const Case cases[] = {
      {"/home/u", nullptr, "/home/u", "/home/u/.local/share/hollistern"},
      {"/home/u", "/data", "/home/u", "/data/hollistern"},
      {"/home/u", "relative/share", "/home/u", "/home/u/.local/share/hollistern"},
      // No HOME: the user database's home, never a shared directory such as /tmp.
      {nullptr, nullptr, hollistern::testing::user_database_home(),
       hollistern::testing::user_database_home() + "/.local/share/hollistern"},
      {"", nullptr, hollistern::testing::user_database_home(),
       hollistern::testing::user_database_home() + "/.local/share/hollistern"},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined, so unset variables are given a
    // printable name first.
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + (c.xdg_data_home ? c.xdg_data_home : "(unset)"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data_home);
    ASSERT_TRUE(home_dir());
    EXPECT_EQ(home_dir()->string(), c.home_dir);
    EXPECT_EQ(setup_data_dir()->string(), c.setup_dir);
    EXPECT_EQ(extensions_dir()->string(), c.setup_dir + "/extensions");
    // The binary and unit directories follow the home alone. With a data home of /data, the setup
    // directory is /data/hollistern while this one stays /home/u/.local/bin.
    EXPECT_EQ(get_local_bin_dir()->string(), c.home_dir + "/.local/bin");
    EXPECT_EQ(unit_dir()->string(), c.home_dir + "/.config/systemd/user");
  }
}

TEST(InstallLayout, TheBrowserTableHasThreeRowsUnderTheHome) {
  // Has to exist before the table is built, because the rows' manifest directories are derived
  // from the home in force at the time of the call.
  TempHome home;
  const std::vector<BrowserInfo> browsers = browser_table();
  // Fatal on a mismatch, because the lines below index the rows without checking.
  ASSERT_EQ(browsers.size(), 3u);
  EXPECT_EQ(browsers[0].name, "Google Chrome");
  EXPECT_EQ(browsers[0].browser_type, BrowserType::Chrome);
  EXPECT_EQ(browsers[0].manifest_dir, home.chrome_manifests());
  EXPECT_EQ(browsers[1].name, "Chromium");
  EXPECT_EQ(browsers[1].manifest_dir, home.chromium_manifests());
  EXPECT_EQ(browsers[2].name, "Mozilla Firefox");
  EXPECT_EQ(browsers[2].manifest_dir, home.firefox_manifests());
  EXPECT_EQ(find_browser(browsers, BrowserType::Edge), nullptr) << "Edge is a type with no row";
  // Whether Chrome is present depends on the machine, so the expected value is worked out from the
  // file system and not fixed. Any one of the three paths is enough.
  EXPECT_EQ(browsers[0].installed, fs::exists("/opt/google/chrome/chrome") || fs::exists("/usr/bin/google-chrome") ||
                                       fs::exists("/usr/bin/google-chrome-stable"));
}

TEST(InstallLayout, ChromiumCountsAsInstalledByItsManifestDirectory) {
  TempHome home;
  fs::create_directories(home.chromium_manifests());
  // The table is built after the directory was created, since the installed value is a plain field
  // filled in when the row is made. Row 1 is Chromium.
  EXPECT_TRUE(browser_table()[1].installed);
}

TEST(InstallLayout, FirstRunIsTheInstalledHostsAbsence) {
  TempHome home;
  EXPECT_TRUE(is_first_run());
  TempHome::put(home.setup_dir() / ".setup_complete", "0.6.0");
  EXPECT_TRUE(is_first_run()) << "the marker plays no part";

  // A directory, and a link to an existing file, count as present; a dangling link does not.
  TempHome::put(home.outside("host"), "x", 0755);
  // The link's parent directory has to exist before the link can be made.
  fs::create_directories(home.bin());
  // The link itself exists but its target does not. Presence is judged through the link, so this
  // still counts as a first run.
  fs::create_symlink(home.outside("missing"), home.bin() / "hollistern-host");
  EXPECT_TRUE(is_first_run());
  // The name has to be freed first, because create_symlink fails on an existing entry.
  fs::remove(home.bin() / "hollistern-host");
  fs::create_symlink(home.outside("host"), home.bin() / "hollistern-host");
  EXPECT_FALSE(is_first_run());
  fs::remove(home.bin() / "hollistern-host");
  fs::create_directories(home.bin() / "hollistern-host");
  EXPECT_FALSE(is_first_run());
}

TEST(InstallLayout, PathsThatAreNotUtf8FailAsJsonAndAreReplacedForDisplay) {
  // The two bytes c3 a9 are valid UTF-8 for one accented letter, so the text passes through
  // unchanged.
  EXPECT_EQ(path_json_text(fs::path("/home/u/caf\xc3\xa9")).value(), "/home/u/caf\xc3\xa9");
  auto bad = path_json_text(fs::path("/home/u/\xff/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  // The single invalid byte becomes the three bytes ef bf bd, the UTF-8 form of the replacement
  // character U+FFFD. The rest of the path is kept, so this text is for showing and can no longer
  // name the file.
  EXPECT_EQ(path_display_text(fs::path("/home/u/\xff/x")), "/home/u/\xef\xbf\xbd/x");
  // No path is a success that holds no value, which keeps it distinct from the failure for a path
  // that is not UTF-8.
  EXPECT_EQ(path_json_text(std::optional<fs::path>()).value(), std::nullopt);
}

}  // namespace
}  // namespace hollistern::app::setup
