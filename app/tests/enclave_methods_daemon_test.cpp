// The typed operations against the real daemon, in the order a user meets them: before set-up, set
// up, unlocked, and cleared again. Each step's outcome is the value or the operation's error text
// around the daemon's own message.
#include "enclave_client/methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "app_testing/enclave_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "hollistern/keystore.h"

namespace hollistern::app {
namespace {

using testing::flag;
using testing::kPepper;
using testing::maybe;
using testing::number;
using testing::outcome;
using testing::set_up_answers;

// One row of the walk through the vault. The call turns its result, whatever its type, into text,
// so operations returning flags, numbers, lists or nothing can share one table and one comparison.
// The name appears only in the failure trace.
struct Step {
  const char* name;
  std::function<std::string(EnclaveClient&)> call;
  // The outcome; one ending in "*" is a prefix, for a message whose rest is the daemon's own wording.
  std::string expected;
};

// Uses EXPECT rather than ASSERT, so a mismatch is recorded and the caller goes on to its next
// step. For "error: UnlockSession failed: *" the 29 characters before the star must match and
// whatever follows them is ignored.
void expect_outcome(const std::string& actual, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    // An outcome shorter than the prefix is compared whole, since substr clamps its length, and so
    // it fails instead of throwing. The full outcome is streamed because the comparison itself
    // prints just the cut text.
    EXPECT_EQ(actual.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << actual;
  } else {
    EXPECT_EQ(actual, expected);
  }
}

// "AB12-CD34-EF56-7890": four groups of four upper-case hex digits.
bool is_fingerprint(const std::string& f) {
  // Four groups of four digits and three dashes make 19 characters.
  if (f.size() != 19) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // With groups of five counting the dash, the remainder 4 falls on indexes 4, 9 and 14, which
    // must hold dashes. Lower-case a to f is refused. The cast is needed because isdigit is
    // undefined for negative char values.
    const bool ok =
        i % 5 == 4 ? f[i] == '-' : (std::isdigit(static_cast<unsigned char>(f[i])) || (f[i] >= 'A' && f[i] <= 'F'));
    if (!ok) return false;
  }
  return true;
}

bool is_six_digits(std::string_view code) {
  // The size test also rules out the empty string, for which all_of would return true.
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Copies the name into a std::string so it can be passed to outcome as a formatter. The row for a
// successful unlock uses its own lambda instead, which ignores the tier, so the table passes with
// whichever tier comes back.
std::string tier_name(StorageTier t) { return std::string(storage_tier_name(t)); }

// Leaving the period out and sending 0 are different requests: totp() keeps the field unset and is
// accepted, while totp(0) sends an explicit zero and is expected to be refused. Site and username
// match the ones the later TOTP rows ask for.
command::AddTotpConfig totp(std::optional<std::uint64_t> period = std::nullopt) {
  command::AddTotpConfig config;
  config.site = "example.com";
  config.username = "alice";
  config.secret = "JBFHX9CSUMMI2IFV";
  config.period = period;
  return config;
}

TEST(EnclaveMethodsWithTheDaemon, AUsersWayThroughTheVault) {
  // A fatal failure inside a helper returns only from that helper, so the wrapper is what stops
  // this test. The key store is emptied before the daemon starts because the first rows expect
  // nothing to be configured or restorable.
  ASSERT_NO_FATAL_FAILURE(testing::empty_key_store());
  EnclaveClient client = testing::client_for();
  auto started = start_enclave(client);
  ASSERT_TRUE(started) << started.error().chain();

  // The rows share one client and build on each other, so their order is part of the test. The
  // counter, for instance, reads 0, is rotated to 1, reads 1, and reads 0 again after the reset. A
  // row added or moved must fit the state left by those above it.
  const Step steps[] = {
      {"not configured", [](auto& c) { return outcome(is_configured(c), flag); }, "false"},
      {"nothing to restore", [](auto& c) { return outcome(restore_passphrases(c)); },
       "error: No stored passphrase config (not configured)"},
      {"no fingerprint yet", [](auto& c) { return outcome(get_verification_fingerprint(c), maybe); },
       "error: Failed to get verification fingerprint: *"},
      {"set up", [](auto& c) { return outcome(setup_passphrases(c, set_up_answers())); }, "ok"},
      {"configured", [](auto& c) { return outcome(is_configured(c), flag); }, "true"},
      {"restore now loads", [](auto& c) { return outcome(restore_passphrases(c)); }, "ok"},
      {"default username", [](auto& c) { return outcome(get_default_username(c), maybe); }, "alice"},
      {"identity matches", [](auto& c) { return outcome(check_identity(c, "9780140449136", 12, 345), flag); }, "true"},
      {"identity differs", [](auto& c) { return outcome(check_identity(c, "9780140449136", 12, 346), flag); }, "false"},
      {"fingerprint",
       [](auto& c) {
         // A malformed fingerprint is returned as it is, so the failure shows the offending text.
         return outcome(get_verification_fingerprint(c),
                        [](const std::string& f) { return is_fingerprint(f) ? "well formed" : f; });
       },
       "well formed"},
      {"short pepper", [](auto& c) { return outcome(unlock_session(c, "one two three four five"), tier_name); },
       "error: UnlockSession failed: *"},
      {"unlock", [](auto& c) { return outcome(unlock_session(c, kPepper), [](StorageTier) { return "unlocked"; }); },
       "unlocked"},
      {"password",
       [](auto& c) {
         // Reports only whether the password is empty, which keeps the generated text out of the
         // test output.
         return outcome(generate_password_v2(c, "example.com", "alice", 0),
                        [](const SecretBuffer& p) { return p.empty() ? "empty" : "a password"; });
       },
       "a password"},
      {"counter starts at 0", [](auto& c) { return outcome(get_password_counter(c, "example.com", "alice"), number); },
       "0"},
      {"rotate", [](auto& c) { return outcome(rotate_password_counter(c, "example.com", "alice"), number); }, "1"},
      {"rotated", [](auto& c) { return outcome(get_password_counter(c, "example.com", "alice"), number); }, "1"},
      {"reset", [](auto& c) { return outcome(reset_password_counter(c, "example.com", "alice")); }, "ok"},
      {"reset to 0", [](auto& c) { return outcome(get_password_counter(c, "example.com", "alice"), number); }, "0"},
      {"register username", [](auto& c) { return outcome(register_username(c, "alice"), number); }, "0"},
      {"registry",
       [](auto& c) {
         // Joins the whole registry into one string, so an extra or missing entry fails the row as
         // surely as a wrong name.
         return outcome(get_username_registry(c), [](const UsernameRegistry& r) {
           std::string out;
           for (const auto& [id, name] : r) out += number(id) + ":" + name + ";";
           return out;
         });
       },
       "0:alice;"},
      {"set SSO", [](auto& c) { return outcome(set_sso_association(c, "https://app.example.com", "google.com")); },
       "ok"},
      {"get SSO", [](auto& c) { return outcome(get_sso_association(c, "https://app.example.com"), maybe); },
       "google.com"},
      {"clear SSO", [](auto& c) { return outcome(clear_sso_association(c, "https://app.example.com")); }, "ok"},
      {"SSO gone", [](auto& c) { return outcome(get_sso_association(c, "https://app.example.com"), maybe); }, "-"},
      {"TOTP period 0", [](auto& c) { return outcome(add_totp_config(c, totp(0))); },
       "error: Failed to add TOTP config: *"},
      {"no TOTP yet", [](auto& c) { return outcome(generate_totp_code(c, "example.com", "alice"), maybe); }, "-"},
      {"add TOTP", [](auto& c) { return outcome(add_totp_config(c, totp())); }, "ok"},
      {"has TOTP", [](auto& c) { return outcome(has_totp_config(c, "example.com", "alice"), flag); }, "true"},
      {"TOTP code",
       [](auto& c) {
         // The code changes with time, so its shape is checked instead of its value. A missing
         // code comes out as "-", as in the row before TOTP was added.
         return outcome(generate_totp_code(c, "example.com", "alice"), [](const std::optional<SecretString>& code) {
           return code && is_six_digits(*code) ? "six digits" : maybe(code);
         });
       },
       "six digits"},
      {"TOTP accounts",
       [](auto& c) {
         return outcome(list_totp_accounts(c), [](const std::vector<TotpAccount>& a) {
           // The size is checked before the first element is read; with any other size the row
           // shows the count.
           return a.size() == 1 ? a[0].site + "/" + a[0].username : number(a.size());
         });
       },
       "example.com/alice"},
      {"remove TOTP", [](auto& c) { return outcome(remove_totp_config(c, "example.com", "alice")); }, "ok"},
      {"TOTP gone", [](auto& c) { return outcome(has_totp_config(c, "example.com", "alice"), flag); }, "false"},
      {"bad otpauth URI",
       [](auto& c) {
         return outcome(parse_otpauth_uri(c, "https://example.com"), [](const TotpConfig&) { return "?"; });
       },
       "error: Failed to parse otpauth URI: *"},
      {"otpauth URI",
       [](auto& c) {
         // The URI carries no digits parameter, so the expected 6 is the default filled in during
         // parsing.
         return outcome(parse_otpauth_uri(c, "otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example"),
                        [](const TotpConfig& t) { return t.issuer + "/" + t.account + "/" + number(t.digits); });
       },
       "Example/alice/6"},
      {"set note", [](auto& c) { return outcome(set_note(c, "example.com", "alice", "the blue door")); }, "ok"},
      {"get note", [](auto& c) { return outcome(get_note(c, "example.com", "alice"), maybe); }, "the blue door"},
      {"no image", [](auto& c) { return outcome(has_verification_image(c), flag); }, "false"},
      {"load no image",
       [](auto& c) {
         // Having no image is a successful, empty result here, distinct from an error.
         return outcome(load_verification_image(c), [](const std::optional<Bytes>& b) { return b ? "image" : "none"; });
       },
       "none"},
      {"sync state",
       [](auto& c) {
         return outcome(get_sync_state(c),
                        [](const response::SyncState& s) { return s.node_id.empty() ? "" : "a node"; });
       },
       "a node"},
      {"create passkey",
       [](auto& c) {
         return outcome(create_passkey(c, "example.com", "example.com", "alice", Bytes{1, 2, 3}, 1),
                        [](const json::Value& v) { return v.find("credential_id") != nullptr ? "created" : "?"; });
       },
       "created"},
      {"passkeys of the site",
       [](auto& c) {
         return outcome(get_passkeys_for_rp(c, "example.com"), [](const std::vector<PasskeyAccount>& v) {
           return v.size() == 1 ? v[0].username : number(v.size());
         });
       },
       "alice"},
      {"sign with it",
       [](auto& c) {
         // The credential id is not known until the passkey is created, so this row looks it up
         // again. The early return names std::string explicitly because both returns of the lambda
         // must deduce the same type.
         auto passkeys = get_passkeys_for_rp(c, "example.com");
         if (!passkeys || passkeys->empty()) return std::string("no passkey");
         return outcome(sign_passkey_challenge(c, passkeys->front().credential_id, Bytes(32, 7), "example.com"),
                        [](const json::Value& v) { return "counter " + number(v.find("counter")->as_unsigned()); });
       },
       "counter 1"},
      {"passkey list",
       [](auto& c) { return outcome(list_passkeys(c), [](const auto& v) { return number(v.size()); }); }, "1"},
      {"register key", [](auto& c) { return outcome(register_kyber_key(c)); }, "ok"},
      {"clear", [](auto& c) { return outcome(clear_passphrases(c)); }, "ok"},
      {"not configured again", [](auto& c) { return outcome(is_configured(c), flag); }, "false"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    expect_outcome(step.call(client), step.expected);
  }
  // The session outlasts the clear row: removing the passphrases does not end it.
  EXPECT_TRUE(client.has_mlkem_session());
}

TEST(EnclaveMethodsWithTheDaemon, PasswordsAreStableAndALockedSessionSaysSo) {
  EnclaveClient client = testing::client_for();
  ASSERT_TRUE(start_enclave(client));
  ASSERT_TRUE(setup_passphrases(client, set_up_answers()));
  ASSERT_TRUE(unlock_session(client, kPepper));
  // Two requests with counter 0 must agree and one with counter 1 must differ, which shows that
  // the counter feeds into the password.
  auto first = generate_password_v2(client, "example.com", "alice", 0);
  auto again = generate_password_v2(client, "example.com", "alice", 0);
  auto rotated = generate_password_v2(client, "example.com", "alice", 1);
  ASSERT_TRUE(first && again && rotated) << testing::error_of(first);
  EXPECT_EQ(first->view(), again->view());
  EXPECT_NE(first->view(), rotated->view());

  // A daemon started afresh holds no unlocked session until the next unlock.
  EnclaveClient fresh = testing::client_for();
  ASSERT_TRUE(start_enclave(fresh));
  // Loads the configuration stored by the first client's set-up, so that the refusal below comes
  // from the missing unlock and not from missing passphrases.
  ASSERT_TRUE(restore_passphrases(fresh));
  auto locked = generate_password_v2(fresh, "example.com", "alice", 0);
  ASSERT_FALSE(locked);
  // The message is compared whole, not as a prefix, so added context around it would fail the
  // test.
  EXPECT_EQ(locked.error().message(), kSessionLocked);
}

}  // namespace
}  // namespace hollistern::app
