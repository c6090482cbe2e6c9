// The native host and its manifests on a private home: the candidate list, the digest that decides
// which packaged host is installed, reinstalling over a running host, the byte-exact manifests, the
// extension-id check and the page's request with its texts.
#include "setup/native_host.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_testing/install_test_support.h"
#include "hollistern/testing/captured_stderr.h"
#include "hollistern/testing/child_process.h"
#include "setup/signing_key.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::CapturedStderr;
using hollistern::testing::ChildProcess;
using hollistern::testing::TempHome;

// A program that stands in for the host: any executable whose digest the test names.
constexpr const char* kStandIn = "/bin/sleep";

// The mask 07777 strips the file type from st_mode and keeps the permission, set-id and sticky
// bits, so a regular file with rwxr-xr-x compares equal to 0755.
unsigned mode_of(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

// The digest in sources() decides what may be installed here: a file with the bytes of kStandIn is
// accepted wherever it lies among the candidates, while other bytes are passed over.
class NativeHostTest : public ::testing::Test {
 protected:
  // Both folders are made, but no host is put in them. The app/bin folder has to exist, because
  // the kernel resolves a path such as "app/bin/../share" only when app/bin is really there.
  NativeHostTest() {
    fs::create_directories(resources());
    fs::create_directories(exe());
  }
  fs::path resources() const { return home_.outside("resources"); }
  fs::path exe() const { return home_.outside("app/bin"); }
  // The digest is taken from the same file that place_stand_in copies, so the two agree on
  // whatever machine the test runs.
  HostSources sources() const { return {resources(), exe(), hollistern::testing::file_digest(kStandIn)}; }
  fs::path installed() const { return home_.bin() / "hollistern-host"; }
  // The mode 0700 differs on purpose from the 0755 that the tests expect after an install: a copy
  // that merely kept the mode of its source would be noticed.
  void place_stand_in(const fs::path& at) const { TempHome::put(at, TempHome::read(kStandIn), 0700); }

  TempHome home_;
};

TEST_F(NativeHostTest, NothingFoundListsEveryCandidateInOrder) {
  auto missing = install_native_host(sources());
  ASSERT_FALSE(missing);
  const std::string r = resources().string();
  const std::string e = exe().string();
  // The whole text is compared, so both the order and the spelling of the paths are fixed:
  // resources first, then the share folder, the program's own folder and native-host. In the first
  // three places the name with the target comes before the plain one, which makes 3 * 2 + 1 = 7
  // lines. The ".." parts are shown as joined, not resolved.
  EXPECT_EQ(missing.error().message(),
            "Native host binary not found. Searched paths:\n"
            "  - \"" +
                r +
                "/bin/hollistern-host-x86_64-unknown-linux-gnu\"\n"
                "  - \"" +
                r +
                "/bin/hollistern-host\"\n"
                "  - \"" +
                e +
                "/../share/hollistern/bin/hollistern-host-x86_64-unknown-linux-gnu\"\n"
                "  - \"" +
                e +
                "/../share/hollistern/bin/hollistern-host\"\n"
                "  - \"" +
                e +
                "/hollistern-host-x86_64-unknown-linux-gnu\"\n"
                "  - \"" +
                e +
                "/hollistern-host\"\n"
                "  - \"" +
                e + "/../native-host/hollistern-host\"");
  // Each candidate is built from one of the two folders, so with neither given the list is empty.
  EXPECT_EQ(host_candidates({std::nullopt, std::nullopt, ""}).size(), 0u);
}

TEST_F(NativeHostTest, OnlyTheHostThisBuildMadeIsInstalled) {
  TempHome::put(resources() / "bin/hollistern-host-x86_64-unknown-linux-gnu", "#!/bin/sh\necho planted\n", 0755);
  place_stand_in(exe() / "hollistern-host");
  // The capture has to start before the install, since the line about the skipped candidate is
  // written during that call.
  CapturedStderr log;
  auto host = install_native_host(sources());
  ASSERT_TRUE(host) << host.error().chain();
  EXPECT_EQ(*host, installed());
  EXPECT_EQ(TempHome::read(installed()), TempHome::read(kStandIn));
  EXPECT_EQ(mode_of(installed()), 0755u);
  EXPECT_NE(log.text().find("[Hollistern] Skipping native host candidate " + resources().string() +
                            "/bin/hollistern-host-x86_64-unknown-linux-gnu: it is not the host this build made"),
            std::string::npos)
      << log.text();

  // With only the planted file, nothing is installed and the text is the not-found one.
  fs::remove(exe() / "hollistern-host");
  // The host from the first install has to go too, or the last check of this test would find that
  // file and say nothing about the second call.
  fs::remove(installed());
  auto refused = install_native_host(sources());
  ASSERT_FALSE(refused);
  // A file that exists but has the wrong digest ends in the same text as no file at all; only the
  // log tells the two apart.
  EXPECT_TRUE(refused.error().message().starts_with("Native host binary not found. Searched paths:\n"));
  EXPECT_FALSE(TempHome::present(installed()));
}

TEST_F(NativeHostTest, TheTargetNamedHostIsInstalledUnderThePlainName) {
  // This is the third candidate and the only one present. The target suffix belongs to the
  // packaged name alone, and the copy in the home drops it, so the manifests can name one fixed
  // path.
  place_stand_in(exe() / "../share/hollistern/bin/hollistern-host-x86_64-unknown-linux-gnu");
  ASSERT_TRUE(install_native_host(sources()));
  EXPECT_EQ(TempHome::read(installed()), TempHome::read(kStandIn));
}

// Linux refuses to open a running program's file for writing (ETXTBSY), so an install that wrote
// into the existing file would fail here. Putting a new file in its place works, and the running
// process keeps the old one.
TEST_F(NativeHostTest, ReinstallingWhileTheHostRunsReplacesItsFile) {
  place_stand_in(resources() / "bin/hollistern-host");
  ASSERT_TRUE(install_native_host(sources()));
  // The installed file is a copy of sleep, so the argument 30 keeps it alive for thirty seconds,
  // long enough to span the second install.
  ChildProcess running({.argv = {installed().string(), "30"},
                        .env = {},
                        .stdin_text = {},
                        .keep_stdin_open = false,
                        .working_directory = {}});
  // Without a live process the second install would meet no busy file and the test would prove
  // nothing.
  ASSERT_TRUE(running.running());
  auto again = install_native_host(sources());
  EXPECT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(running.running());
  running.kill();
}

TEST_F(NativeHostTest, TheInstalledFileAsItsOwnSourceOnlyGetsItsModeAgain) {
  // The host is put straight at its destination, and home_.bin() is then passed as the program's
  // folder, so the candidate "hollistern-host" in that folder is the destination itself. Opening
  // it for writing before reading it would empty it, which the comparison of the contents would
  // show.
  place_stand_in(installed());
  ::chmod(installed().c_str(), 0700);
  auto host = install_native_host({std::nullopt, home_.bin(), hollistern::testing::file_digest(kStandIn)});
  ASSERT_TRUE(host) << host.error().chain();
  EXPECT_EQ(TempHome::read(installed()), TempHome::read(kStandIn));
  // The mode was set to 0700 before the call, so 0755 can only come from the install.
  EXPECT_EQ(mode_of(installed()), 0755u);
}

// The letters a to p twice, 32 in all, the form that the Chrome cases below accept.
constexpr std::string_view kChromeId = "abcdefghijklmnopabcdefghijklmnop";

// The texts have no spaces and their members are in alphabetical order, so equal input gives equal
// bytes. Chrome lists origins, with scheme and closing slash, while Firefox lists the bare ids
// under another member name.
TEST(Manifests, AreByteExactForEachBrowser) {
  EXPECT_EQ(manifest_text(BrowserType::Chrome, "/home/u/.local/bin/hollistern-host", kChromeId),
            R"({"allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"],)"
            R"("description":"Hollistern Native Messaging Host","name":"com.hollistern.host",)"
            R"("path":"/home/u/.local/bin/hollistern-host","type":"stdio"})");
  EXPECT_EQ(manifest_text(BrowserType::Chromium, "/h/b", kChromeId),
            manifest_text(BrowserType::Chrome, "/h/b", kChromeId));
  // The byte ff can't occur in UTF-8 and is written as the replacement character U+FFFD, the bytes
  // ef bf bd. The last piece of the expected text is an ordinary literal because a raw one would
  // not turn these escapes into bytes.
  EXPECT_EQ(manifest_text(BrowserType::Firefox, "/h/b\xff", "hollistern@hollistern.com"),
            R"({"allowed_extensions":["hollistern@hollistern.com"],)"
            R"("description":"Hollistern Native Messaging Host","name":"com.hollistern.host",)"
            "\"path\":\"/h/b\xef\xbf\xbd\",\"type\":\"stdio\"}");
}

TEST(Manifests, ExtensionIdsAreCheckedPerBrowser) {
  struct Case {
    BrowserType type;
    std::string id;
    bool valid;
  };
  // A Chrome id is exactly 32 small letters from a to p: 31 letters, capitals and a q are refused,
  // and so is a valid id with more text behind it, so the check covers the whole string. A Firefox
  // id is either a name with a single @ and text before it, or a braced UUID, where 11 digits
  // instead of 12 in the last group are refused.
  const Case cases[] = {
      {BrowserType::Chrome, std::string(kChromeId), true},
      {BrowserType::Chromium, std::string(kChromeId), true},
      {BrowserType::Chrome, "", false},
      {BrowserType::Chrome, "abcdefghijklmnopabcdefghijklmnoq", false},  // q is past p
      {BrowserType::Chrome, "abcdefghijklmnopabcdefghijklmno", false},
      {BrowserType::Chrome, "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", false},
      {BrowserType::Chrome, "abcdefghijklmnopabcdefghijklmnop/,chrome-extension://x", false},
      {BrowserType::Firefox, "hollistern@hollistern.com", true},
      {BrowserType::Firefox, "{12345678-9abc-def0-1234-56789abcdef0}", true},
      {BrowserType::Firefox, "", false},
      {BrowserType::Firefox, "@hollistern.com", false},
      {BrowserType::Firefox, "a@b@c", false},
      {BrowserType::Firefox, "a b@c", false},
      {BrowserType::Firefox, "{12345678-9abc-def0-1234-56789abcdef}", false},
      {BrowserType::Firefox, "x@" + std::string(300, 'a'), false},
      {BrowserType::Firefox, std::string(kChromeId), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto checked = check_extension_id(c.type, c.id);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "Invalid extension ID: " + c.id);
    }
  }
}

class ManifestRequestTest : public ::testing::Test {
 protected:
  // The content is no program and no digest is compared in these tests; the requests go ahead with
  // any file of this kind at the path.
  void install_host() const { TempHome::put(home_.bin() / "hollistern-host", "host", 0755); }
  TempHome home_;
};

TEST_F(ManifestRequestTest, TheHostMustBeInstalledFirst) {
  // A type that does not exist gets the same answer as a real one, so the host is looked for
  // before the type is read.
  for (const char* type : {"chrome", "nonsense"}) {
    auto refused = setup_browser_manifest_for(type, kChromeId);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Native host not installed. Please install it first.");
  }
}

TEST_F(ManifestRequestTest, TypesAreMatchedInAnyCaseAndNamedAsSent) {
  install_host();
  struct Case {
    std::string type;
    std::string id;
    std::string error;
  };
  // The type is settled before the id: Opera is no known type, and EDGE is known but not among the
  // detected browsers, both with a good id. Messages repeat the type as sent, in its own case.
  // FireFox with a Chrome id shows that the id is judged by the rules of the browser asked for.
  const Case cases[] = {
      {"Opera", std::string(kChromeId), "Unknown browser type: Opera"},
      {"EDGE", std::string(kChromeId), "Browser EDGE not found in detected browsers"},
      {"chrome", "not-an-id", "Invalid extension ID: not-an-id"},
      {"FireFox", std::string(kChromeId), "Invalid extension ID: abcdefghijklmnopabcdefghijklmnop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto refused = setup_browser_manifest_for(c.type, c.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // None of the refused requests got as far as making the manifest folder, not even the Chrome one
  // that failed on its id.
  EXPECT_FALSE(TempHome::present(home_.chrome_manifests()));
}

TEST_F(ManifestRequestTest, WritesTheManifestWholeAndWarnsWithoutASigningKey) {
  install_host();
  // The key store lies outside the private home, so a key left by another test could still be
  // there, and then the warning would not appear.
  delete_signing_key();
  CapturedStderr log;
  // The missing key costs only a warning: the request succeeds and the manifest is written.
  ASSERT_TRUE(setup_browser_manifest_for("FIREFOX", "hollistern@hollistern.com"));
  const fs::path manifest = home_.firefox_manifests() / "com.hollistern.host.json";
  EXPECT_EQ(TempHome::read(manifest),
            manifest_text(BrowserType::Firefox, home_.bin() / "hollistern-host", "hollistern@hollistern.com"));
  EXPECT_EQ(mode_of(manifest), 0644u);
  EXPECT_NE(log.text().find("[Hollistern] Warning: Failed to ensure signing keypair: No signing key available yet — "
                            "awaiting passphrase setup\n"),
            std::string::npos)
      << log.text();

  // A second request replaces the manifest whole.
  ASSERT_TRUE(setup_browser_manifest_for("chromium", kChromeId));
  // Only the id differs, the same letters backwards and of equal length, so the comparison shows
  // that nothing of the first request is left in the file.
  ASSERT_TRUE(setup_browser_manifest_for("chromium", "ponmlkjihgfedcbaponmlkjihgfedcba"));
  EXPECT_EQ(TempHome::read(home_.chromium_manifests() / "com.hollistern.host.json"),
            manifest_text(BrowserType::Chromium, home_.bin() / "hollistern-host", "ponmlkjihgfedcbaponmlkjihgfedcba"));
}

}  // namespace
}  // namespace hollistern::app::setup
