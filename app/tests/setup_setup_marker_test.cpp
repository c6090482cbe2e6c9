// The set-up marker, the upgrade question, and the detection and removal of an earlier installation
// on a private home, with the real key store for the signing key that the removal deletes.
#include "setup/setup_marker.h"

#include <gtest/gtest.h>

#include "app_testing/install_test_support.h"
#include "hollistern/testing/captured_stderr.h"
#include "setup/layout.h"
#include "setup/signing_key.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::CapturedStderr;
using hollistern::testing::TempHome;

// The host file decides between a first run and an upgrade, so a test that wants needs_upgrade to
// be true has to call install_host first.
class SetupMarkerTest : public ::testing::Test {
 protected:
  fs::path host() const { return home_.bin() / "hollistern-host"; }
  fs::path marker() const { return home_.setup_dir() / ".setup_complete"; }
  void install_host() const { TempHome::put(host(), "host", 0755); }

  TempHome home_;
};

TEST_F(SetupMarkerTest, AnUpgradeIsNeededUnlessTheMarkerHoldsThisRelease) {
  // The marker names an older release while no host is installed, so the absence of the host must
  // outweigh the marker.
  TempHome::put(marker(), "0.5.9");
  EXPECT_FALSE(needs_upgrade()) << "a first run needs no upgrade, whatever the marker says";
  install_host();
  struct Case {
    std::string content;
    bool upgrade;
  };
  // White space around the version is ignored, and the rest must equal 0.6.0. An empty marker and
  // one with a stray byte behind the version count as another release, so a damaged marker leads
  // to an upgrade and not to silence.
  const Case cases[] = {
      {"0.6.0", false}, {"0.6.0\n", false}, {"  0.6.0 \t", false}, {"0.5.9", true}, {"", true}, {"0.6.0\xff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempHome::put(marker(), c.content);
    EXPECT_EQ(needs_upgrade(), c.upgrade);
  }
  // With the host in place, a missing marker also means that an upgrade is due.
  fs::remove(marker());
  EXPECT_TRUE(needs_upgrade());
  fs::create_directories(marker());
  EXPECT_TRUE(needs_upgrade()) << "a directory in the marker's place cannot be read";
}

TEST_F(SetupMarkerTest, MarkingWritesExactlyTheVersion) {
  install_host();
  EXPECT_TRUE(needs_upgrade());
  ASSERT_TRUE(mark_setup_complete());
  // No newline follows the version, although the reader would accept one.
  EXPECT_EQ(TempHome::read(marker()), "0.6.0");
  EXPECT_FALSE(needs_upgrade());

  fs::remove(marker());
  // The marker's path is now a directory with something inside, so it can be neither opened for
  // writing nor replaced by a file.
  fs::create_directories(marker() / "in-the-way");
  auto refused = mark_setup_complete();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to create setup marker: ")) << refused.error().message();
}

TEST_F(SetupMarkerTest, DetectionReportsOnlyWhatIsThere) {
  PreviousInstallation nothing = detect_previous_installation();
  // On an empty home only the version of this build is filled in; the paths and the installed
  // version are null and both lists are empty.
  EXPECT_EQ(nothing, (PreviousInstallation{std::nullopt, std::nullopt, std::nullopt, "0.6.0", {}, {}}));

  TempHome::put(home_.firefox_manifests() / "com.hollistern.host.json", "{}");
  TempHome::put(home_.extensions() / "hollistern-chrome.zip", "zip");
  const PreviousInstallation some = detect_previous_installation();
  EXPECT_EQ(some.manifests,
            std::vector<std::string>{(home_.firefox_manifests() / "com.hollistern.host.json").string()});
  EXPECT_EQ(some.extension_files, std::vector<std::string>{(home_.extensions() / "hollistern-chrome.zip").string()});
  EXPECT_EQ(some.native_host_path, std::nullopt);
  EXPECT_EQ(some.setup_marker_path, std::nullopt);

  // Presence and version are reported apart: a directory in the marker's place has a path, but no
  // version can be read from it.
  fs::create_directories(marker());
  const PreviousInstallation unreadable = detect_previous_installation();
  EXPECT_EQ(unreadable.setup_marker_path, marker().string());
  EXPECT_EQ(unreadable.installed_version, std::nullopt);
  // The directory is empty, so fs::remove can take it away and make room for a real marker file.
  fs::remove(marker());
  TempHome::put(marker(), " 0.5.9\n");
  EXPECT_EQ(detect_previous_installation().installed_version, "0.5.9");
  // The JSON form keeps the empty members, as null or [], so a reader finds the same six names
  // whatever is installed.
  EXPECT_EQ(json::to_json(nothing).view(),
            R"({"native_host_path":null,"setup_marker_path":null,"installed_version":null,"current_version":"0.6.0",)"
            R"("manifests":[],"extension_files":[]})");
}

TEST_F(SetupMarkerTest, RemovalVisitsTheFilesInOrderAndDeletesTheSigningKey) {
  install_host();
  TempHome::put(marker(), "0.5.9");
  // This list is also the expected order of the answer: host, marker, the two extension copies,
  // then the Chrome, Chromium and Firefox manifests. A change in the order of removal shows up as
  // a failure here.
  const std::vector<fs::path> files = {
      host(),
      marker(),
      home_.extensions() / "hollistern-chrome.zip",
      home_.extensions() / "hollistern-firefox.xpi",
      home_.chrome_manifests() / "com.hollistern.host.json",
      home_.chromium_manifests() / "com.hollistern.host.json",
      home_.firefox_manifests() / "com.hollistern.host.json",
  };
  for (const fs::path& file : files) TempHome::put(file, "x");
  // The key is made before the capture starts, so its own log line stays out of the text checked
  // below.
  ASSERT_TRUE(generate_signing_keypair());

  CapturedStderr log;
  auto removed = remove_previous_installation();
  ASSERT_TRUE(removed) << removed.error().chain();
  std::vector<std::string> expected;
  for (const fs::path& file : files) expected.push_back(file.string());
  EXPECT_EQ(*removed, expected);
  for (const fs::path& file : files) EXPECT_FALSE(TempHome::present(file)) << file;
  // The call itself succeeds and holds no key: an absent key is an answer here, not an error. The
  // key is not a file, so it is not counted among the seven in the log.
  EXPECT_EQ(get_signing_public_key().value(), std::nullopt);
  EXPECT_NE(
      log.text().find("[Hollistern] Removed 7 files from previous installation\n[Hollistern]   - " + host().string()),
      std::string::npos)
      << log.text();
  EXPECT_TRUE(TempHome::present(home_.extensions())) << "the folders stay";
}

TEST_F(SetupMarkerTest, RemovalListsOnlyWhatWasRemoved) {
  CapturedStderr log;
  auto none = remove_previous_installation();
  // Nothing to remove is a success with an empty list, so the removal can be run again without
  // harm to its result.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_NE(log.text().find("[Hollistern] Removed 0 files from previous installation\n"), std::string::npos);

  // A manifest that cannot be removed (a non-empty directory stands in its place) is logged and left out.
  TempHome::put(home_.chromium_manifests() / "com.hollistern.host.json" / "inside", "x");
  // The Firefox manifest comes after the blocked Chromium one in the order of removal, so finding
  // it in the result shows that the loop went on past the failure.
  TempHome::put(home_.firefox_manifests() / "com.hollistern.host.json", "{}");
  auto some = remove_previous_installation();
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, std::vector<std::string>{(home_.firefox_manifests() / "com.hollistern.host.json").string()});
  EXPECT_NE(log.text().find("[Hollistern] Failed to remove " +
                            (home_.chromium_manifests() / "com.hollistern.host.json").string() + ": "),
            std::string::npos)
      << log.text();

  // A host that cannot be removed stops the removal before anything else.
  TempHome::put(host() / "inside", "x");
  // The removal before this took the Firefox manifest away, so it is put back. That it is still
  // present at the end proves that the failure on the host, which comes first, kept the later
  // files untouched.
  TempHome::put(home_.firefox_manifests() / "com.hollistern.host.json", "{}");
  auto stopped = remove_previous_installation();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("Failed to remove native host: ")) << stopped.error().message();
  EXPECT_TRUE(TempHome::present(home_.firefox_manifests() / "com.hollistern.host.json"));
}

}  // namespace
}  // namespace hollistern::app::setup
