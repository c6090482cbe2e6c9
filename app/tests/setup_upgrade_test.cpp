// The silent upgrade on a private home: manifests are pointed at the freshly installed host with the
// ids they held, unreadable or unusable manifests are left alone, and the marker is stamped.
#include "setup/upgrade.h"

#include <gtest/gtest.h>

#include "app_testing/install_test_support.h"
#include "setup/setup_marker.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::TempHome;

// Each test starts from one old installation, which the fixture's constructor lays out in a
// temporary home: a host holding the text "old host", a marker reading 0.5.9, and a resources
// folder with the replacement host. A test adds browser manifests, runs silent_setup_upgrade, and
// compares the files on disk with manifest_text or with the text it wrote itself. The replacement
// is accepted by its digest, so the digest in the sources decides whether an upgrade goes ahead or
// fails.
constexpr const char* kStandIn = "/bin/true";
// Thirty-two letters from a to p, the form of a Chrome extension id; bad_id further down breaks
// that form.
constexpr std::string_view kId = "abcdefghijklmnopabcdefghijklmnop";

class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() {
    // Taken from the same file that the next line copies, so sources() describes exactly the bytes
    // in resources.
    digest_ = hollistern::testing::file_digest(kStandIn);
    TempHome::put(resources() / "bin/hollistern-host", TempHome::read(kStandIn), 0755);
    TempHome::put(home_.bin() / "hollistern-host", "old host", 0755);
    TempHome::put(home_.setup_dir() / ".setup_complete", "0.5.9");
  }
  fs::path resources() const { return home_.outside("resources"); }
  HostSources sources() const { return {resources(), std::nullopt, digest_}; }
  fs::path manifest(const fs::path& dir) const { return dir / "com.hollistern.host.json"; }
  fs::path host() const { return home_.bin() / "hollistern-host"; }

  TempHome home_;
  std::string digest_;
};

TEST_F(UpgradeTest, RewritesManifestsWithTheirIdsAndStampsTheMarker) {
  TempHome::put(manifest(home_.chrome_manifests()),
                R"({"allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"],"path":"/old"})");
  // The prefix and the closing slash are both doubled here, and the upgrade still has to reduce
  // the entry to the bare kId.
  TempHome::put(manifest(home_.chromium_manifests()),
                R"({"allowed_origins":["chrome-extension://chrome-extension://abcdefghijklmnopabcdefghijklmnop//"]})");
  TempHome::put(manifest(home_.firefox_manifests()), R"({"allowed_extensions":["hollistern@hollistern.com"]})");
  ASSERT_TRUE(needs_upgrade());

  auto upgraded = silent_setup_upgrade(sources());
  ASSERT_TRUE(upgraded) << upgraded.error().chain();
  EXPECT_EQ(TempHome::read(host()), TempHome::read(kStandIn));
  EXPECT_EQ(TempHome::read(manifest(home_.chrome_manifests())), manifest_text(BrowserType::Chrome, host(), kId));
  EXPECT_EQ(TempHome::read(manifest(home_.chromium_manifests())), manifest_text(BrowserType::Chromium, host(), kId));
  EXPECT_EQ(TempHome::read(manifest(home_.firefox_manifests())),
            manifest_text(BrowserType::Firefox, host(), "hollistern@hollistern.com"));
  EXPECT_EQ(TempHome::read(home_.setup_dir() / ".setup_complete"), "0.6.0");
  EXPECT_FALSE(needs_upgrade());
}

// Three ways to have no usable id: text that climbs out of a path, an empty list, and a number
// where a string belongs. None of them fails the upgrade as a whole.
TEST_F(UpgradeTest, LeavesManifestsWithoutAUsableIdAsTheyWere) {
  const std::string empty_list = R"({"allowed_origins":[]})";
  const std::string bad_id = R"({"allowed_origins":["chrome-extension://../../evil/"]})";
  const std::string number = R"({"allowed_extensions":[7]})";
  TempHome::put(manifest(home_.chrome_manifests()), bad_id);
  TempHome::put(manifest(home_.chromium_manifests()), empty_list);
  TempHome::put(manifest(home_.firefox_manifests()), number);
  ASSERT_TRUE(silent_setup_upgrade(sources()));
  EXPECT_EQ(TempHome::read(manifest(home_.chrome_manifests())), bad_id);
  EXPECT_EQ(TempHome::read(manifest(home_.chromium_manifests())), empty_list);
  EXPECT_EQ(TempHome::read(manifest(home_.firefox_manifests())), number);
}

TEST_F(UpgradeTest, AHostThatCannotBeInstalledChangesNothing) {
  const std::string chrome = R"({"allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})";
  TempHome::put(manifest(home_.chrome_manifests()), chrome);
  // The host file does exist in resources, but this digest is not its own, and a mismatch is
  // reported in the same words as a missing binary.
  auto failed = silent_setup_upgrade({resources(), std::nullopt, std::string(64, '0')});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Native host binary not found."));
  EXPECT_EQ(TempHome::read(manifest(home_.chrome_manifests())), chrome);
  // The marker keeps the old version after a failure, so the installation is not recorded as
  // upgraded.
  EXPECT_EQ(TempHome::read(home_.setup_dir() / ".setup_complete"), "0.5.9");
  EXPECT_EQ(TempHome::read(host()), "old host");
}

}  // namespace
}  // namespace hollistern::app::setup
