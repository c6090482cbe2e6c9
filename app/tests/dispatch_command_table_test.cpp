// The command table: every one of the 104 names reaches its body (or, for the parts still to come,
// its stand-in) with arguments of the right kinds; any other name, however close, is not handled;
// and the gates of the 48 vault commands, which refuse in quarantine before they look at the
// session, after the arguments were read, and before anything reaches the daemon.
#include "dispatch/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "app_testing/dispatch_test_support.h"
#include "app_testing/enclave_test_support.h"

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
    {"setup_pin", "ok null"},  // no PIN yet: anyone may set one
    {"validate_pin", "ok false"},  // not the PIN of pages 12 and 345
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
    // The push client: the approval needs the unlocked application; the denial of "r1" is recorded
    // although nothing was pending; the connection starts (no signing key yet: it waits, disconnected)
    // and stops.
    {"approve_push_request", "error: Session is locked. Please unlock first."},
    {"deny_push_request", "ok null"},
    {"get_push_connection_state", R"(ok "disconnected")"},
    {"set_push_approval_active", "ok null"},
    {"set_push_approval_inactive", "ok null"},
    {"start_push_client", "ok null"},
    {"stop_push_client", "ok null"},
    {"get_pending_push_requests", "ok []"},
    {"get_push_approval_status", R"(ok "denied")"},
    // The device registration (register_push_device's answer carries a random id): none stored
    // before it, forgotten after it.
    {"get_push_device_config", "ok null"},
    {"revoke_push_device", "ok null"},
    // Portal sync: a daemon that does not answer reads as logged out; a test build reaches no portal.
    {"get_sync_status", R"(ok {"is_logged_in":false,"last_synced":null,"pending":false,"error":null})"},
    {"sync_request_otp", "error: Failed to send code: OTP request failed"},
    {"sync_verify_otp", "error: OTP verification failed: OTP verify request failed"},
};

// The bodies that go to the daemon first, which is not running.
const std::set<std::string_view> kDaemonBodies = {
    "unlock_session",          "sync_disconnect",      "clear_sso_association",
    "create_passkey",          "delete_site_metadata", "delete_verification_photo",
    "get_passkeys_for_rp",     "get_site_metadata",    "get_sso_association",
    "has_verification_photo",  "list_passkeys",        "load_site_note",
    "load_verification_photo", "remove_passkey",       "save_site_note",
    "save_verification_photo", "set_site_metadata",    "set_sso_association",
    "sign_passkey_challenge",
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
    } else if (row.name == "trigger_local_push_request") {
      ++bodies;
      const std::regex random_id(R"(ok "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
      EXPECT_TRUE(std::regex_match(answer, random_id)) << answer;
    } else if (row.name == "sync_now") {
      ++bodies;
      EXPECT_TRUE(answer.starts_with("error: Failed to get sync tokens: Failed to connect to enclave socket"))
          << answer;
    } else if (row.name == "register_push_device") {
      ++bodies;
      const std::regex registration(
          R"(ok \{"device_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","device_name":"[^"]*",)"
          R"("server_url":"wss://push.hollistern.com/ws","registration_token":"","registered_at":1796083200,)"
          R"("expires_at":1827619200\})");
      EXPECT_TRUE(std::regex_match(answer, registration)) << answer;
    } else if (kDaemonBodies.contains(row.name)) {
      ++bodies;
      // The harness starts locked: a session-gated body is refused before it reaches for the daemon.
      if (has_gate(row.gates, Gates::Session)) {
        EXPECT_EQ(answer, "error: " + std::string(kSessionLockedRefusal));
      } else {
        EXPECT_TRUE(answer.starts_with("error: Failed to connect to enclave socket")) << answer;
      }
    } else {
      // A vault or installation command: its arguments were read by their kinds, whatever it
      // answers then, and its body ran.
      EXPECT_FALSE(answer.starts_with("error: invalid args")) << answer;
      EXPECT_EQ(answer.find("Not available yet"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(bodies, kBodyAnswers.size() + kDaemonBodies.size() + 4);
}

// The gates of a vault command: whether it refuses in quarantine, and how it treats a locked
// application ("session": the frame refuses; "pin": the body asks for the PIN; "open": it goes on).
struct VaultGates {
  std::string_view name;
  bool quarantine;
  std::string_view locked;
};
const VaultGates kVaultGates[] = {
    {"add_totp_config", true, "session"},
    {"approve_passkey_authentication", true, "pin"},
    {"approve_passkey_creation", true, "pin"},
    {"check_passphrase_identity", true, "open"},
    {"clear_enclave_passphrases", true, "session"},
    {"clear_sso_association", true, "session"},
    {"create_passkey", true, "session"},
    {"deduplicate_usernames", true, "session"},
    {"delete_site_metadata", true, "session"},
    {"delete_verification_photo", true, "session"},
    {"deny_passkey_request", false, "open"},
    {"generate_password_v2", true, "session"},
    {"get_active_passkey_for_rp", false, "open"},
    {"get_default_username", true, "open"},
    {"get_passkeys_for_rp", true, "session"},
    {"get_password_counter", true, "session"},
    {"get_pending_passkey_requests", false, "open"},
    {"get_quarantine_status", false, "open"},
    {"get_site_metadata", true, "session"},
    {"get_site_usernames", true, "session"},
    {"get_sso_association", true, "session"},
    {"get_totp_code", true, "session"},
    {"get_username_registry", true, "session"},
    {"get_verification_fingerprint", true, "open"},
    {"has_totp_config", true, "session"},
    {"has_verification_photo", true, "open"},
    {"is_enclave_configured", true, "open"},
    {"list_passkeys", true, "session"},
    {"list_totp_accounts", true, "session"},
    {"load_site_note", true, "session"},
    {"load_verification_photo", true, "open"},
    {"parse_otpauth_uri", true, "session"},
    {"rebuild_username_registry", true, "session"},
    {"register_username", true, "session"},
    {"remove_passkey", true, "session"},
    {"remove_totp_config", true, "session"},
    {"remove_username", true, "session"},
    {"reset_password", true, "session"},
    {"rotate_password", true, "session"},
    {"save_site_note", true, "session"},
    {"save_verification_photo", true, "session"},
    {"set_active_passkey_for_rp", false, "open"},
    {"set_site_metadata", true, "session"},
    {"set_sso_association", true, "session"},
    {"setup_passphrases", true, "open"},  // its own condition: no PIN here, so anyone may set up
    {"sign_passkey_challenge", true, "session"},
    {"start_enclave", true, "open"},
    {"validate_totp_setup", true, "session"},
};
static_assert(std::size(kVaultGates) == 48);

// Refuses every command, so whatever passes the gates shows up as a connection.
void refuse_every_command(testing::FakeConnection& c, int) {
  if (!c.handshake() || !c.read_request_type()) return;
  c.send("{\"type\":\"Error\",\"message\":\"refused by the test\"}\n");
  c.wait_for_close();
}

TEST(CommandTable, VaultGatesRefuseAfterTheArgumentsQuarantineFirstAndNothingReachesTheDaemon) {
  testing::PrivateFakeDaemon daemon(refuse_every_command);
  CommandHarness harness(daemon.take_client());
  const std::string quarantined = "error: " + quarantine_refusal();
  const std::string locked = "error: " + std::string(kSessionLockedRefusal);
  std::size_t checked = 0;
  for (const VaultGates& gates : kVaultGates) {
    SCOPED_TRACE(gates.name);
    const CommandRow* row = find_command(gates.name);
    ASSERT_NE(row, nullptr);
    ++checked;
    const int before = daemon.connections();

    // Arguments first: a missing one is the answer even in quarantine with the session locked.
    harness.app->quarantine->active.store(true);
    if (row->key_count > 0) {
      const std::string first_key(row->argument_keys()[0]);
      EXPECT_TRUE(outcome(harness.invoke(std::string(gates.name), "{}"))
                      .starts_with("error: invalid args `" + first_key + "` for command `" + std::string(gates.name)));
    }
    // Then quarantine, before the session is looked at.
    const std::string in_quarantine = outcome(harness.invoke(std::string(gates.name), sample_body(*row)));
    if (gates.quarantine) {
      EXPECT_EQ(in_quarantine, quarantined);
    } else if (gates.name == "get_quarantine_status") {
      EXPECT_EQ(in_quarantine, "ok true");
    } else {
      EXPECT_NE(in_quarantine, quarantined);
      EXPECT_NE(in_quarantine, locked);
    }
    harness.app->quarantine->active.store(false);
    EXPECT_EQ(daemon.connections(), before) << "a refused command reached the daemon";

    // Then the session.
    const int before_locked = daemon.connections();
    const std::string while_locked = outcome(harness.invoke(std::string(gates.name), sample_body(*row)));
    if (gates.locked == "session") {
      EXPECT_EQ(while_locked, locked);
      EXPECT_EQ(daemon.connections(), before_locked) << "a refused command reached the daemon";
    } else {
      EXPECT_NE(while_locked, locked);
    }
  }
  EXPECT_EQ(checked, 48u);

  // Past both gates a command does reach the daemon, which the count shows.
  harness.session().unlock();
  const int before = daemon.connections();
  EXPECT_EQ(outcome(harness.invoke("get_totp_code", R"({"site":"example.com","username":"alice"})")),
            "error: Failed to generate TOTP code: refused by the test");
  EXPECT_EQ(daemon.connections(), before + 1);

  // The other commands that take the enclave client refuse in quarantine too, except the session
  // commands that predate it; no other command does.
  std::size_t quarantined_rows = 0;
  for (const CommandRow& row : command_table()) quarantined_rows += has_gate(row.gates, Gates::Quarantine) ? 1 : 0;
  EXPECT_EQ(quarantined_rows, 43u + 3u + 1u + 1u)
      << "the 43 vault commands that take the enclave client, the two unlocks, setup_pin, the push approval and "
         "the reset to initialization";
}

// setup_pin may ask the daemon whether it holds a set-up, so it refuses in quarantine as they do.
TEST(CommandTable, SetupPinRefusesInQuarantineBeforeItAsksTheDaemon) {
  testing::PrivateFakeDaemon daemon(refuse_every_command);
  CommandHarness harness(daemon.take_client());
  harness.app->quarantine->active.store(true);
  EXPECT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":12,"page2":34})")), "error: " + quarantine_refusal());
  EXPECT_EQ(daemon.connections(), 0);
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
