// The installed manifest in the real browser: Chromium, over the profile in which the installer
// wrote it, starts the manifest's host for the extension the manifest names, and for no other.
// The installed host is replaced by a script that records how it was started.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_testing/install_test_support.h"
#include "host_testing/headless_browser.h"
#include "setup/native_host.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::HeadlessBrowser;
using hollistern::testing::TempHome;

class ManifestInChromiumTest : public ::testing::Test {
 protected:
  ManifestInChromiumTest() {
    // It takes the whole message before it exits: a host gone while the browser still writes is
    // another outcome ("Error when communicating with the native messaging host.").
    TempHome::put(home_.bin() / "hollistern-host",
                  "#!/bin/sh\necho \"$1\" >> \"" + record().string() +
                      "\"\nlength=$(head -c 4 | od -An -tu4 | tr -d ' ')\nhead -c \"$length\" > /dev/null\nexit 0\n",
                  0755);
  }
  fs::path record() const { return home_.outside("host-started"); }
  fs::path profile() const { return home_.home() / ".config/chromium"; }

  // The extension's outcome of one message to the host.
  std::string message_outcome() {
    const std::string scenario =
        R"({"steps":[{"name":"ping","form":"one_shot","message":{"action":"get_signing_public_key"}}]})";
    HeadlessBrowser browser({"", scenario, {}}, profile());
    auto report = browser.report("ping");
    EXPECT_TRUE(report) << browser.stderr_text().substr(0, 4000);
    if (!report) return "";
    const auto value = nlohmann::json::parse(*report);
    return value.contains("error") ? value["error"].get<std::string>() : value.dump();
  }

  TempHome home_;
};

TEST_F(ManifestInChromiumTest, TheHostStartsForTheManifestsExtensionOnly) {
  const std::string id = HeadlessBrowser::extension_id();
  ASSERT_TRUE(setup_browser_manifest_for("chromium", id));
  EXPECT_EQ(message_outcome(), "Native host has exited.");
  ASSERT_TRUE(TempHome::present(record()));
  EXPECT_EQ(TempHome::read(record()), "chrome-extension://" + id + "/\n");

  fs::remove(record());
  std::string other = id;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(setup_browser_manifest_for("chromium", other));
  EXPECT_EQ(message_outcome(), "Access to the specified native messaging host is forbidden.");
  EXPECT_FALSE(TempHome::present(record()));
}

}  // namespace
}  // namespace hollistern::app::setup
