// The command frame: page arguments read by kind in their declared order with the fixed framing
// texts, results written as compact JSON, and the gates in their order, all through the dispatcher
// as the page reaches it.
#include "dispatch/command.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"
#include "core/build_settings.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

// A record that its reader accepts, so that set_site_metadata gets past its arguments. The table's
// other metadata body leaves out username_ids and is refused for that field.
constexpr char kSiteMetadata[] = R"({"flags":0,"username_ids":[1],"usernames":["alice"]})";

// What a session-gated command answers once its arguments were read: the harness starts locked.
const std::string kArgumentsRead = "error: Session is locked. Please unlock first.";

// Each row sends one body through the dispatcher and compares the whole answer. Arguments are read
// before the session gate, so on the locked harness the "Session is locked" refusal proves that
// reading succeeded, while an "invalid args" text proves that it stopped there. A row that expects
// success from a gated command would need an unlocked session and does not belong here.
TEST(CommandArguments, AreReadByTheirKindsWithTheFramingTexts) {
  // The body is a std::string because one row is joined from kSiteMetadata at run time. The
  // expected text is in the form outcome() gives: "ok " and the JSON result, or "error: " and the
  // message.
  struct Case {
    const char* command;
    std::string body;
    std::string expected;
  };
  // The rows share one harness, so none may unlock the session or store a PIN: later rows count on
  // the locked state. The setup_pin row keeps to this because its page 70000 is refused.
  const Case cases[] = {
      {"unlock_session", "{}",
       "error: invalid args `pepper` for command `unlock_session`: command unlock_session missing required key "
       "pepper"},
      {"unlock_session", R"({"pepper":null})",
       "error: invalid args `pepper` for command `unlock_session`: invalid type: null, expected a string"},
      {"unlock_session", R"({"pepper":7})",
       "error: invalid args `pepper` for command `unlock_session`: invalid type: integer `7`, expected a string"},
      // A JSON body that is no object holds no keys.
      {"unlock_session", "[\"words\"]",
       "error: invalid args `pepper` for command `unlock_session`: command unlock_session missing required key "
       "pepper"},
      // u8: the width, the sign and fractions (6.0 is no integer either).
      {"remove_username", R"({"id":256})",
       "error: invalid args `id` for command `remove_username`: invalid value: integer `256`, expected u8"},
      {"remove_username", R"({"id":-1})",
       "error: invalid args `id` for command `remove_username`: invalid value: integer `-1`, expected u8"},
      {"remove_username", R"({"id":1.5})",
       "error: invalid args `id` for command `remove_username`: invalid type: floating point `1.5`, expected u8"},
      {"remove_username", R"({"id":6.0})",
       "error: invalid args `id` for command `remove_username`: invalid type: floating point `6.0`, expected u8"},
      {"remove_username", R"({"id":"1"})",
       "error: invalid args `id` for command `remove_username`: invalid type: string \"1\", expected u8"},
      {"remove_username", R"({"id":255})", kArgumentsRead},
      // u32 against u16: 70000 reaches the PIN body, which judges it; the identity check refuses it.
      {"setup_pin", R"({"page1":70000,"page2":1})", "error: Invalid PIN format"},
      {"check_passphrase_identity", R"({"isbn":"9780140449136","page1":70000,"page2":1})",
       "error: invalid args `page1` for command `check_passphrase_identity`: invalid value: integer `70000`, "
       "expected u16"},
      // The first argument that fails is the one reported.
      {"check_passphrase_identity", R"({"page1":70000})",
       "error: invalid args `isbn` for command `check_passphrase_identity`: command check_passphrase_identity "
       "missing required key isbn"},
      // Optional u8: absent and null are none, 300 is refused.
      {"create_passkey",
       R"({"site":"example.com","rpId":"example.com","userId":[1,2],"userName":"a","userDisplayName":"A","challenge":[3]})",
       kArgumentsRead},
      {"create_passkey",
       R"({"site":"example.com","rpId":"example.com","userId":[1,2],"userName":"a","userDisplayName":"A","challenge":[3],"version":null})",
       kArgumentsRead},
      {"create_passkey",
       R"({"site":"example.com","rpId":"example.com","userId":[1,2],"userName":"a","userDisplayName":"A","challenge":[3],"version":300})",
       "error: invalid args `version` for command `create_passkey`: invalid value: integer `300`, expected u8"},
      {"approve_passkey_authentication", R"({"requestId":"r1"})",
       "error: Session is locked. Please provide PIN to unlock."},
      {"approve_passkey_authentication", R"({"requestId":"r1","credentialId":[1,"x"]})",
       "error: invalid args `credentialId` for command `approve_passkey_authentication`: invalid type: string "
       "\"x\", expected u8"},
      // Byte strings: every element an integer 0 to 255.
      {"save_verification_photo", R"({"photoData":[1,256]})",
       "error: invalid args `photoData` for command `save_verification_photo`: invalid value: integer `256`, "
       "expected u8"},
      {"save_verification_photo", R"({"photoData":[1,"2"]})",
       "error: invalid args `photoData` for command `save_verification_photo`: invalid type: string \"2\", "
       "expected u8"},
      {"save_verification_photo", R"({"photoData":"AQI="})",
       "error: invalid args `photoData` for command `save_verification_photo`: invalid type: string \"AQI=\", "
       "expected a sequence"},
      {"save_verification_photo", R"({"photoData":[]})", kArgumentsRead},
      // Records, by their own readers.
      {"set_site_metadata", std::string(R"({"site":"example.com","metadata":)") + kSiteMetadata + "}", kArgumentsRead},
      {"set_site_metadata", R"({"site":"example.com","metadata":{"flags":0,"usernames":[]}})",
       "error: invalid args `metadata` for command `set_site_metadata`: missing field `username_ids`"},
      {"setup_passphrases", R"({"data":{"isbn":"1","template2":"{site}"}})",
       "error: invalid args `data` for command `setup_passphrases`: missing field `template1`"},
      {"update_session_settings", R"({"settings":{"inactivity_timeout_minutes":10}})",
       "error: invalid args `settings` for command `update_session_settings`: missing field `lock_on_system_sleep`"},
      // Keys a command does not declare are ignored.
      {"show_password_generator", R"({"site":"example.com","pepper":"x","id":300})", "ok null"},
      {"lock_session", R"({"anything":[1,2,3]})", "ok null"},
      // A missing argument is reported before the locked session is.
      {"update_session_settings", "{}",
       "error: invalid args `settings` for command `update_session_settings`: command update_session_settings "
       "missing required key settings"},
  };
  CommandHarness harness;
  for (const auto& c : cases) {
    // The rows all fail at the same EXPECT line, so the trace is what tells which command and body
    // were at fault.
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    EXPECT_EQ(outcome(harness.invoke(c.command, c.body)), c.expected);
  }
}

// A byte payload has no keys to look up, so the first declared argument is refused with a text of
// its own, different from the "missing required key" of a JSON body. A command that declares no
// arguments never looks at the payload.
TEST(CommandArguments, ARawByteBodyGivesNoArgumentButServesCommandsThatTakeNone) {
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke_raw("unlock_session", {1, 2, 3})),
            "error: invalid args `pepper` for command `unlock_session`: command unlock_session expected a value for "
            "key pepper but the IPC call used a bytes payload");
  // An empty payload still counts as bytes and not as an empty object. The session is locked here
  // too, yet the argument error is the one reported.
  EXPECT_EQ(outcome(harness.invoke_raw("approve_passkey_creation", {})),
            "error: invalid args `requestId` for command `approve_passkey_creation`: command approve_passkey_creation "
            "expected a value for key requestId but the IPC call used a bytes payload");
  EXPECT_EQ(outcome(harness.invoke_raw("get_session_state", {1})), "ok \"Locked\"");
}

// Calls pass_gates directly, so that each combination of gates can be tried against the same
// application state as it changes from locked, to quarantined, to unlocked.
TEST(CommandGates, QuarantineComesBeforeTheSessionAndBothOnlyRead) {
  CommandHarness harness;
  // The gates get the application as const. The test can still change the quarantine flag through
  // this reference, because constness does not reach through the pointer that holds it.
  const AppContext& app = *harness.app;
  const Gates both = Gates::Quarantine | Gates::Session;
  // With no gate asked for, even a locked session passes.
  EXPECT_EQ(pass_gates(Gates::None, app), Status());
  // Quarantine is off, so the check goes on to the session and gives its refusal.
  EXPECT_EQ(pass_gates(both, app), Status(fail(std::string(kSessionLockedRefusal))));

  app.quarantine->active.store(true);
  // The domain comes from the build settings, so the expected text follows the configured product.
  // The double spaces around it are part of the message and must match exactly.
  const std::string quarantine =
      "SECURITY ALERT: Application is in quarantine mode. The enclave binary failed integrity verification and may "
      "have been tampered with. All password and credential operations are blocked. Please reinstall Hollistern "
      "from the official source (type  " +
      std::string(kProductWebDomain) + "  in your browser manually — do not click links).";
  // Both gates would refuse here, as the session is still locked. Getting the quarantine text
  // shows which one is asked first.
  EXPECT_EQ(pass_gates(both, app), Status(fail(quarantine)));
  // Without its own bit the quarantine gate is not asked, even while the flag is set.
  EXPECT_EQ(pass_gates(Gates::Session, app), Status(fail(std::string(kSessionLockedRefusal))));

  app.quarantine->active.store(false);
  harness.session().unlock();
  // Time has to pass before the measurement. If a gate restarted the inactivity period at the same
  // instant as the unlock, the time left would be equal by chance. With a five-minute timeout,
  // 4:30 is left here, and a gate that counted as activity would put it back to 5:00.
  harness.clock.advance(std::chrono::seconds(30));
  const auto left = harness.session().get_time_until_lock();
  EXPECT_EQ(pass_gates(both, app), Status());
  EXPECT_EQ(harness.session().get_time_until_lock(), left) << "a gate counted as user activity";
}

// The C++ type of the value selects how write_result writes it. The texts are compared whole, so a
// stray space or a changed key order fails the test.
TEST(CommandResults, AreCompactJsonByTheResultKind) {
  EXPECT_EQ(write_result(UsernameRegistry{}), R"({"usernames":[]})");
  // The entries are given with id 2 first and come out by ascending id, each as an [id, name]
  // pair.
  EXPECT_EQ(write_result(UsernameRegistry{{2, "bob"}, {1, "alice"}}), R"({"usernames":[[1,"alice"],[2,"bob"]]})");
  // JSON values a body assembled: keys ascending at every level; records keep their member order.
  const json::Value assembled = json::Value::object(
      {{"tier", json::Value::string("Software")},
       {"config",
        json::Value::object({{"secret", json::Value::array()}, {"algorithm", json::Value::string("SHA1")}})}});
  // The keys were given as tier, config and secret, algorithm; both levels come out sorted.
  EXPECT_EQ(write_result(assembled), R"({"config":{"algorithm":"SHA1","secret":[]},"tier":"Software"})");
  EXPECT_EQ(write_result(std::vector<json::Value>{assembled}),
            R"([{"config":{"algorithm":"SHA1","secret":[]},"tier":"Software"}])");
  EXPECT_EQ(write_result(response::DeduplicationComplete{3, 7}), R"({"duplicates_removed":3,"unique_usernames":7})");
  // An empty optional is written as null, whatever type it would hold.
  EXPECT_EQ(write_result(std::optional<std::uint64_t>()), "null");
  // Bytes become an array of numbers, not a string; 0 and 255 are the two ends of the range.
  EXPECT_EQ(write_result(std::optional<Bytes>(Bytes{0, 255})), "[0,255]");
  EXPECT_EQ(write_result(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  // A std::uint8_t is a character type to C++ streams, so this pins that it is written as the
  // number 7 and not as the character with code 7.
  EXPECT_EQ(write_result(std::uint8_t{7}), "7");
}

}  // namespace
}  // namespace hollistern::app::dispatch
