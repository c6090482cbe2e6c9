// The extension packages on a private home: copied unchanged from small fixture packages, replacing
// earlier copies, the folder opened through an "xdg-open" on PATH that records its argument.
#include "setup/extensions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_testing/install_test_support.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::ScopedEnv;
using hollistern::testing::TempHome;

class ExtensionsTest : public ::testing::Test {
 protected:
  // path_ is initialized from shims(), which reads home_, so home_ has to stay declared before
  // path_. The system directories remain on PATH because the script itself calls dirname.
  ExtensionsTest() : path_("PATH", (shims().string() + ":/usr/bin:/bin").c_str()) {
    // The script writes each argument on a line of its own to a file named opened, in the script's
    // own directory.
    TempHome::put(shims() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened\"\n", 0755);
  }
  fs::path resources() const { return home_.outside("resources"); }
  fs::path shims() const { return home_.outside("shims"); }
  // What the recording xdg-open was given, once it has run.
  std::string opened() const {
    // The opener runs as a separate process, so its record is polled for: at most 200 waits of 10
    // ms, about two seconds. If it never appears, the result is an empty string and the caller's
    // comparison fails.
    for (int i = 0; i < 200 && !fs::exists(shims() / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(shims() / "opened") ? TempHome::read(shims() / "opened") : "";
  }

  TempHome home_;
  ScopedEnv path_;
};

TEST_F(ExtensionsTest, PackagesAreCopiedUnchangedAndReplaceEarlierCopies) {
  // The length is given because the constructor would otherwise stop at the embedded zero byte. It
  // counts the 25 characters written plus the literal's own closing zero, so 26 is the largest
  // value that stays within the literal.
  const std::string zip("PK\x03\x04 chrome package\0bytes", 26);
  TempHome::put(resources() / "extensions/hollistern-chrome.zip", zip);
  TempHome::put(resources() / "extensions/hollistern-firefox.xpi", "PK firefox");
  TempHome::put(home_.extensions() / "hollistern-chrome.zip", "an older copy");
  auto copied = extract_extensions(resources());
  ASSERT_TRUE(copied) << copied.error().chain();
  // The returned paths name the copies in the private home, not the packages in the resource
  // directory.
  EXPECT_EQ(copied->chrome, home_.extensions() / "hollistern-chrome.zip");
  EXPECT_EQ(copied->firefox, home_.extensions() / "hollistern-firefox.xpi");
  EXPECT_EQ(TempHome::read(*copied->chrome), zip);
  EXPECT_EQ(TempHome::read(*copied->firefox), "PK firefox");
}

TEST_F(ExtensionsTest, MissingPackagesAreNoErrorAndEarlierCopiesStay) {
  // The resource directory exists but has no extensions directory in it, so both packages are
  // missing.
  fs::create_directories(resources());
  auto none = extract_extensions(resources());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->chrome, std::nullopt);
  EXPECT_EQ(none->firefox, std::nullopt);
  EXPECT_TRUE(fs::is_directory(home_.extensions()));
  // The folder exists by now but is empty, and opening it is still refused. Once one package has
  // been copied, the same call below succeeds.
  auto refused = open_extensions_folder();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No extensions folder found. Please extract extensions first.");

  TempHome::put(resources() / "extensions/hollistern-firefox.xpi", "PK firefox");
  auto firefox = extract_extensions(resources());
  ASSERT_TRUE(firefox);
  EXPECT_EQ(firefox->chrome, std::nullopt);
  ASSERT_TRUE(open_extensions_folder());
  // The script ends each argument with a newline, so a second argument would show up as a second
  // line.
  EXPECT_EQ(opened(), home_.extensions().string() + "\n") << "one argument: the folder";
}

TEST_F(ExtensionsTest, FailuresNameTheirStep) {
  auto no_resources = extract_extensions(std::nullopt);
  ASSERT_FALSE(no_resources);
  EXPECT_EQ(no_resources.error().message(), "Failed to get resource directory");

  // A regular file takes the place of the parent directory, so the extensions directory cannot be
  // made beneath it.
  TempHome::put(home_.setup_dir(), "a file where the directory should be");
  auto blocked = extract_extensions(resources());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("Failed to create extensions directory: "));

  // Replaces the fixture's PATH for the rest of this test. No xdg-open can be found there, so
  // starting the program is the step that fails.
  ScopedEnv no_path("PATH", home_.outside("nowhere").c_str());
  auto not_started = open_folder(home_.home());
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().message().starts_with("Failed to open folder: ")) << not_started.error().message();
}

}  // namespace
}  // namespace hollistern::app::setup
