// The setup status on a private home: each member as the disk gives it, the JSON form with all
// twelve members and nulls, and a path that is not UTF-8.
#include "setup/setup_status.h"

#include <gtest/gtest.h>

#include "app_testing/install_test_support.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::ScopedEnv;
using hollistern::testing::TempHome;

// Chrome is looked for in system folders that the private home does not cover, so the expected
// value has to follow the machine on which the test runs.
bool chrome_present() {
  return fs::exists("/opt/google/chrome/chrome") || fs::exists("/usr/bin/google-chrome") ||
         fs::exists("/usr/bin/google-chrome-stable");
}

TEST(SetupStatus, AFreshHomeHasNothingInstalledAndAllTwelveMembersWritten) {
  TempHome home;
  const SetupStatus status = get_setup_status();
  EXPECT_FALSE(status.native_host_installed);
  EXPECT_TRUE(status.first_run);
  // There are three entries even on an empty home, so the list names the browsers looked for, each
  // with its own flag, and not just those found.
  ASSERT_EQ(status.browsers.size(), 3u);
  auto wire = to_wire(status);
  ASSERT_TRUE(wire);
  const std::string text(json::to_json(*wire).view());
  // The text is checked in two parts because what lies between them, the manifest folders and the
  // installed flags, depends on the home and the machine.
  EXPECT_TRUE(text.starts_with(
      R"({"native_host_installed":false,"native_host_path":null,"browsers":[{"name":"Google Chrome","browser_type":"Chrome","manifest_dir":")"))
      << text;
  EXPECT_NE(
      text.find(R"("chrome_manifest_installed":false,"chromium_manifest_installed":false,)"
                R"("firefox_manifest_installed":false,"edge_manifest_installed":false,"extensions_extracted":false,)"
                R"("chrome_extension_path":null,"firefox_extension_path":null,"services_installed":false,)"
                R"("first_run":true})"),
      std::string::npos)
      << text;
}

TEST(SetupStatus, TheHostCountsOnlyWithAnExecuteBit) {
  TempHome home;
  const fs::path host = home.bin() / "hollistern-host";
  // Mode 0644 has no execute bit, so the file is neither counted as a host nor given a path, yet
  // its presence already ends the first run.
  TempHome::put(host, "x", 0644);
  SetupStatus status = get_setup_status();
  EXPECT_FALSE(status.native_host_installed);
  EXPECT_EQ(status.native_host_path, std::nullopt);
  EXPECT_FALSE(status.first_run) << "first run looks at presence alone";
  ::chmod(host.c_str(), 0610);
  // The status is a snapshot, so it is taken again after the mode change. In 0610 the group's bit
  // is the only execute bit, and that one is enough.
  status = get_setup_status();
  EXPECT_TRUE(status.native_host_installed);
  EXPECT_EQ(status.native_host_path, host);
}

TEST(SetupStatus, ManifestsCopiesAndUnitsShowAsTheyAre) {
  TempHome home;
  TempHome::put(home.chrome_manifests() / "com.hollistern.host.json", "{}");
  TempHome::put(home.extensions() / "hollistern-firefox.xpi", "xpi");
  TempHome::put(home.units() / "hollistern.service", "[Unit]\n");
  SetupStatus status = get_setup_status();
  EXPECT_TRUE(status.chrome_manifest_installed);
  // The first entry is Chrome, and its flag must match the machine even though a Chrome manifest
  // lies in the home.
  EXPECT_EQ(status.browsers[0].installed, chrome_present()) << "the manifest does not make Chrome installed";
  EXPECT_FALSE(status.chromium_manifest_installed);
  EXPECT_FALSE(status.edge_manifest_installed);
  EXPECT_TRUE(status.extensions_extracted);
  EXPECT_EQ(status.chrome_extension_path, std::nullopt);
  EXPECT_EQ(status.firefox_extension_path, home.extensions() / "hollistern-firefox.xpi");
  EXPECT_FALSE(status.services_installed) << "the application unit alone is not enough";
  // Both units have to be present before the services count as installed; this adds the second.
  TempHome::put(home.units() / "tarnwick-enclave.service", "[Unit]\n");
  EXPECT_TRUE(get_setup_status().services_installed);
}

TEST(SetupStatus, AnAbsoluteDataHomeMovesTheExtensionCopies) {
  TempHome home;
  // The variable is set after the home is made and, being declared later, is restored before the
  // home goes away.
  ScopedEnv data("XDG_DATA_HOME", home.outside("data").c_str());
  TempHome::put(home.outside("data") / "hollistern/extensions/hollistern-chrome.zip", "zip");
  const SetupStatus status = get_setup_status();
  EXPECT_EQ(status.chrome_extension_path, home.outside("data") / "hollistern/extensions/hollistern-chrome.zip");
}

TEST(SetupStatus, APathThatIsNotUtf8FailsTheWholeRecord) {
  TempHome home;
  // Linux accepts any byte but NUL and the slash in a file name, so a folder with the byte ff can
  // exist although its name is not UTF-8.
  const fs::path odd = home.outside("caf\xff");
  fs::create_directories(odd);
  ScopedEnv moved("HOME", odd.c_str());
  // The status itself is gathered without trouble, as it holds native paths. Turning them into
  // text is what fails, and then for the whole record, not just for one member.
  auto wire = to_wire(get_setup_status());
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace hollistern::app::setup
