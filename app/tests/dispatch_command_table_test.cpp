// The command table: every one of the 104 names reaches its body (or, for the parts still to come,
// its stand-in) with arguments of the right kinds; any other name, however close, is not handled.
#include "dispatch/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "dispatch_test_support.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

// A value of the right kind for every argument key of the table.
const std::map<std::string_view, std::string_view> kSampleArguments = {
    {"account", R"("alice")"},
    {"algorithm", R"("SHA1")"},
    {"browserType", R"("chrome")"},
    {"challenge", "[9,8,7]"},
    {"code", R"("999999")"},  // never drawn, so it never matches a code just issued
    {"counter", "1"},
    {"credentialId", "[1,2]"},
    {"data", R"({"isbn":"9780140449136","page1":12,"page2":345,"template1":"{username} reads {site}",)"
             R"("template2":"{site} knows {username}","default_username":"alice","password_length":20})"},
    {"deviceName", R"("laptop")"},
    {"digits", "6"},
    {"email", R"("alice@example.com")"},
    {"extensionId", R"("abcdefghijklmnop")"},
    {"id", "3"},
    {"ipAddress", R"("127.0.0.1")"},
    {"isbn", R"("9780140449136")"},
    {"issuer", R"("Example")"},
    {"key", R"("example.com#alice")"},
    {"location", R"("Here")"},
    {"metadata", R"({"flags":0,"username_ids":[1],"usernames":["alice"]})"},
    {"note", R"("a note")"},
    {"origin", R"("https://example.com")"},
    {"otp", R"("123456")"},
    {"page1", "12"},
    {"page2", "345"},
    {"pepper", R"("correct horse battery staple river stone")"},
    {"period", "30"},
    {"photoData", "[1,2,3]"},
    {"pin", R"("999999")"},
    {"provider", R"("sso.example.com")"},
    {"requestId", R"("r1")"},
    {"rpId", R"("example.com")"},
    {"secret", R"("JBSWY3DPEHPK3PXP")"},
    {"sessionId", R"("s1")"},
    {"settings", R"({"inactivity_timeout_minutes":5,"lock_on_system_sleep":true,"lock_on_screen_lock":true,)"
                 R"("lock_on_user_switch":true,"pin_attempts_before_lockout":5,"lockout_duration_seconds":30,)"
                 R"("totp_frequency_mode":"Always","totp_validity_minutes":15})"},
    {"site", R"("example.com")"},
    {"testCode", R"("123456")"},
    {"uri", R"("otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP")"},
    {"userAgent", R"("Mozilla/5.0")"},
    {"userDisplayName", R"("Alice")"},
    {"userId", "[4,5]"},
    {"userName", R"("alice")"},
    {"username", R"("alice")"},
    {"version", "1"},
};

std::string sample_body(const CommandRow& row) {
  std::string body = "{";
  for (std::string_view key : row.argument_keys()) {
    const auto sample = kSampleArguments.find(key);
    EXPECT_NE(sample, kSampleArguments.end()) << "no sample for " << key;
    if (sample == kSampleArguments.end()) continue;
    if (body.size() > 1) body += ",";
    body += "\"" + std::string(key) + "\":" + std::string(sample->second);
  }
  return body + "}";
}

// What the session and window commands answer in a fresh application (locked, no PIN, no daemon),
// taken in table order.
const std::map<std::string_view, std::string> kBodyAnswers = {
    {"is_enclave_startup_done", "ok false"},
    {"is_pin_setup", "ok false"},
    {"keep_window_open", "ok null"},
    {"remove_always_on_top", "ok null"},
    {"show_password_generator", "ok null"},
    {"get_session_settings",
     R"(ok {"inactivity_timeout_minutes":5,"lock_on_system_sleep":true,"lock_on_screen_lock":true,)"
     R"("lock_on_user_switch":true,"pin_attempts_before_lockout":5,"lockout_duration_seconds":30,)"
     R"("totp_frequency_mode":"Always","totp_validity_minutes":15,"totp_autofill_enabled":true,)"
     R"("totp_autosubmit_enabled":false,"window_position":"TopRight","mask_pin_entry":false,"always_on_top":true,)"
     R"("opaque_background":true,"default_password_length":20})"},
    {"update_session_settings", "error: Session is locked. Please unlock first."},
    {"get_session_state", R"(ok "Locked")"},
    {"get_time_until_lock", "ok null"},
    {"is_session_unlocked", "ok false"},
    {"lock_session", "ok null"},
    {"update_user_activity", "ok null"},
    {"setup_pin", "ok null"},            // no PIN yet: anyone may set one
    {"validate_pin", "ok false"},        // not the PIN of pages 12 and 345
    {"get_time_until_next_totp", "ok null"},
    {"record_valid_totp", "ok null"},
    {"should_prompt_for_totp", "ok true"},
    {"validate_totp_code", "ok false"},
    // The passkey request queue (no requests yet), and the approvals' PIN check in the cooldown that
    // validate_pin's wrong PIN started.
    {"approve_passkey_authentication",
     "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]"},
    {"approve_passkey_creation",
     "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]"},
    {"deny_passkey_request", "error: Request not found"},
    {"get_active_passkey_for_rp", "ok null"},
    {"get_pending_passkey_requests", "ok []"},
    {"set_active_passkey_for_rp", "ok null"},
};

// The bodies that go to the daemon first, which is not running.
const std::set<std::string_view> kDaemonBodies = {
    "unlock_session",      "clear_sso_association",  "create_passkey",          "delete_site_metadata",
    "delete_verification_photo", "get_passkeys_for_rp", "get_site_metadata",  "get_sso_association",
    "has_verification_photo",    "list_passkeys",       "load_site_note",     "load_verification_photo",
    "remove_passkey",            "save_site_note",      "save_verification_photo", "set_site_metadata",
    "set_sso_association",       "sign_passkey_challenge",
};

TEST(CommandTable, EveryNameReachesItsBodyOrStandIn) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), kCommandCount);
  std::set<std::string_view> names;
  CommandHarness harness;
  std::size_t bodies = 0;
  for (const CommandRow& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "twice in the table";
    EXPECT_EQ(find_command(row.name), &row);
    const std::string answer = outcome(harness.invoke(std::string(row.name), sample_body(row)));
    if (const auto expected = kBodyAnswers.find(row.name); expected != kBodyAnswers.end()) {
      ++bodies;
      EXPECT_EQ(answer, expected->second);
    } else if (row.name == "generate_totp_for_request") {
      ++bodies;
      EXPECT_TRUE(std::regex_match(answer, std::regex(R"(ok "[1-9][0-9]{5}")"))) << answer;
    } else if (kDaemonBodies.contains(row.name)) {
      ++bodies;
      EXPECT_TRUE(answer.starts_with("error: Failed to connect to enclave socket")) << answer;
    } else {
      EXPECT_EQ(answer, "error: Not available yet: " + std::string(row.name));
    }
  }
  EXPECT_EQ(bodies, kBodyAnswers.size() + kDaemonBodies.size() + 1);
}

TEST(CommandTable, NamesMatchExactly) {
  CommandHarness harness;
  for (std::string name : {"Lock_session", "lock_session ", " lock_session", "LOCK_SESSION", "lock-session", "",
                           "plugin:event|listen", "lock_session\n"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
    EXPECT_EQ(outcome(harness.invoke(name)), "error: Command " + name + " not found");
  }
  EXPECT_EQ(outcome(harness.invoke("lock_session")), "ok null");
}

}  // namespace
}  // namespace hollistern::app::dispatch
