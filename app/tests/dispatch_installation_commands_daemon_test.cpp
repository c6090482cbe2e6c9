// The reset to initialization against the real daemon and key store after a set-up with known
// answers: what it removes, what it must leave byte for byte, the new random signing key, and the
// gate that keeps a locked application from being wiped. Also: no installation command answers
// "Not available yet" any more.
#include "dispatch/installation_commands.h"

#include <gtest/gtest.h>

#include "app_testing/install_test_support.h"
#include "app_testing/vault_test_support.h"
#include "setup/markers.h"
#include "setup/signing_key.h"

namespace hollistern::app::dispatch {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::TempHome;
using testing::CommandHarness;
using testing::outcome;

constexpr std::string_view kService = "hollistern";
constexpr std::string_view kUnrelated = "some_other_entry";

std::optional<std::string> entry(std::string_view account) {
  auto stored = keystore::read(kService, account);
  if (!stored || !*stored) return std::nullopt;
  return std::string((*stored)->view());
}

fs::path vault_marker() { return *setup::data_dir_location() / ".vault_configured"; }

class ResetTest : public ::testing::Test {
 protected:
  ResetTest() : harness_(testing::started_daemon()) {}

  void set_up() {
    testing::set_up_through_the_page(harness_);
    for (std::string_view account : {"passphrase_config", "site_metadata", "username_registry", "push_config",
                                     "passkeys", "pin-hash", "pin-failure-counter", "some_other_entry"}) {
      ASSERT_TRUE(keystore::write(kService, account, "{}"));
    }
    ASSERT_TRUE(fs::exists(vault_marker()));
    TempHome::put(home_.setup_dir() / ".setup_complete", "0.6.0");
  }
  bool daemon_configured() { return outcome(harness_.invoke("is_enclave_configured")) == "ok true"; }

  TempHome home_;
  CommandHarness harness_;
};

TEST_F(ResetTest, RemovesTheVaultAndKeepsEverythingElseByteForByte) {
  set_up();
  const std::map<fs::path, std::string> kept = {
      {harness_.config_dir() / "hollistern/settings.json", R"({"inactivity_timeout_minutes":7})"},
      {home_.bin() / "hollistern-host", "the installed host"},
      {home_.chromium_manifests() / "com.hollistern.host.json", R"({"allowed_origins":[]})"},
      {*setup::data_dir_location() / "full_reset_on_launch", ""},
  };
  for (const auto& [path, content] : kept) TempHome::put(path, content);
  const std::optional<std::string> secret = entry("ipc_shared_secret");
  ASSERT_TRUE(secret);
  const std::optional<std::string> derived_key = entry("ed25519_signing_key");
  ASSERT_TRUE(derived_key);

  EXPECT_EQ(outcome(harness_.invoke("reset_to_initialization")), "ok null");

  for (std::string_view gone : {"passphrase_config", "site_metadata", "username_registry", "push_config", "passkeys",
                                "pin-hash", "pin-failure-counter"}) {
    EXPECT_EQ(entry(gone), std::nullopt) << gone;
  }
  const std::optional<std::string> fresh_key = entry("ed25519_signing_key");
  ASSERT_TRUE(fresh_key);
  EXPECT_EQ(fresh_key->size(), 64u);
  EXPECT_NE(fresh_key, derived_key);
  EXPECT_EQ(entry("ipc_shared_secret"), secret);
  EXPECT_EQ(entry(kUnrelated), "{}");
  EXPECT_FALSE(fs::exists(vault_marker()));
  EXPECT_FALSE(fs::exists(home_.setup_dir() / ".setup_complete"));
  for (const auto& [path, content] : kept) EXPECT_EQ(TempHome::read(path), content) << path;
  EXPECT_EQ(outcome(harness_.invoke("vault_marker_exists")), "ok false");
  EXPECT_EQ(outcome(harness_.invoke("is_enclave_configured")), "ok false");
}

TEST_F(ResetTest, ALockedApplicationIsRefusedUnlessThisRunAskedForTheReset) {
  set_up();
  harness_.session().lock();
  EXPECT_EQ(outcome(harness_.invoke("reset_to_initialization")), "error: Session is locked. Please unlock first.");
  EXPECT_TRUE(daemon_configured());
  EXPECT_EQ(entry("site_metadata"), "{}");

  // A launch flag that asked for the full reset lets it go ahead.
  TempHome::put(*setup::data_dir_location() / "full_reset_on_launch", "");
  EXPECT_EQ(outcome(harness_.invoke("consume_reset_flag")), R"(ok "full_reset")");
  EXPECT_EQ(outcome(harness_.invoke("reset_to_initialization")), "ok null");
  EXPECT_FALSE(daemon_configured());
}

TEST_F(ResetTest, ThreeWrongIdentityAnswersAllowTheReset) {
  set_up();
  // The stand-in record above would read as a damaged one, which blocks the next wrong answer.
  ASSERT_TRUE(keystore::remove(kService, "pin-failure-counter"));
  harness_.session().lock();
  constexpr char kWrong[] = R"({"isbn":"978-0-14-044913-6","page1":12,"page2":346})";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt < 3) {
      EXPECT_EQ(outcome(harness_.invoke("reset_to_initialization")), "error: Session is locked. Please unlock first.");
    }
    EXPECT_EQ(outcome(harness_.invoke("check_passphrase_identity", kWrong)), "ok false");
    harness_.clock.advance(std::chrono::minutes(10));  // past each failure's cooldown
  }
  EXPECT_EQ(outcome(harness_.invoke("reset_to_initialization")), "ok null");
  EXPECT_FALSE(daemon_configured());
}

TEST_F(ResetTest, AResetWithNothingStoredAnswersNull) {
  harness_.session().unlock();
  EXPECT_EQ(outcome(harness_.invoke("reset_to_initialization")), "ok null");
  EXPECT_TRUE(entry("ed25519_signing_key"));
}

TEST(InstallationCommands, NoneAnswersNotAvailableYet) {
  TempHome home;
  CommandHarness harness;
  harness.session().unlock();
  // Every installation command; the folder opener and the services' installer start programs and
  // have tests of their own.
  for (const char* name : {"cleanup_appimage", "detect_previous_installation", "extract_extensions", "get_setup_status",
                           "install_native_host", "is_first_run", "mark_setup_complete", "needs_upgrade",
                           "remove_previous_installation", "setup_browser_manifest", "silent_setup_upgrade"}) {
    const std::string answer = outcome(harness.invoke(name));
    EXPECT_EQ(answer.find("Not available yet"), std::string::npos) << name << ": " << answer;
  }
}

}  // namespace
}  // namespace hollistern::app::dispatch
