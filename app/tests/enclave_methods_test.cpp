// The typed operations' reading of replies, against a scripted daemon: for every operation the
// accepted reply gives its value, an Error reply gives the operation's exact text, and a reply of
// another kind (which the real daemon never sends) gives the unexpected-reply text.
#include "enclave_client/methods.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "app_testing/enclave_test_support.h"
#include "hollistern/crypto/session_wrap.h"

namespace hollistern::app {
namespace {

using testing::FakeConnection;
using testing::FakeDaemon;

// Answers every command connection with the line the test set last, and remembers what was asked.
class ScriptedDaemon {
 public:
  // The handler captures `this`, so the object has to stay where it was built while the daemon
  // runs. `daemon_` is built before `client_`, whatever the order written here, because members
  // are initialised in the order they are declared.
  ScriptedDaemon()
      : daemon_(service_socket_path().value(), testing::store_service_secret(),
                testing::after_attach([this](FakeConnection& c, int) { serve(c); })),
        client_(testing::attached_client()) {}

  EnclaveClient& client() { return client_; }
  // The line stays in force until the next call, so one setting serves any number of connections.
  // Callers pass the bare JSON object; the newline that ends a reply is added here. Before the
  // first call `reply_` is empty, so a test sets a reply before it runs an operation.
  void reply_with(std::string line) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(line) + "\n";
  }
  std::string last_command() {
    std::lock_guard lock(mutex_);
    return last_command_;
  }

 private:
  // One connection, one command, one reply. A connection whose handshake fails gets nothing and
  // leaves `last_command_` as it was. The command is recorded before the reply goes out, so once
  // an operation has returned with that reply, `last_command()` already names its command.
  void serve(FakeConnection& c) {
    if (!c.handshake()) return;
    auto type = c.read_request_type();
    // Taken after the two reads, so a connection that is still waiting for its peer does not block
    // `reply_with` in the test.
    std::lock_guard lock(mutex_);
    // A request without a readable type is recorded as an empty string, which equals no command in
    // the table, so the comparison there fails visibly.
    last_command_ = type.value_or("");
    c.send(reply_);
  }

  // The mutex and both strings are declared ahead of `daemon_` because `serve` uses them: they
  // exist before the first connection can arrive, and as members are destroyed in reverse order
  // they outlast the daemon.
  std::mutex mutex_;
  std::string reply_;
  std::string last_command_;
  FakeDaemon daemon_;
  EnclaveClient client_;
};

using testing::flag;
using testing::maybe;
using testing::number;
using testing::outcome;
std::string text(std::string_view s) { return std::string(s); }
std::string json_text(const json::Value& v) { return std::string(json::write(v).view()); }
std::string json_list(const std::vector<json::Value>& values) {
  return std::string(json::write(json::Value::array(values)).view());
}

// One row drives three exchanges. `call` turns whatever type the operation returns into text
// through `outcome`, so a single loop can compare operations that give flags, numbers, lists or
// nothing at all.
struct MethodCase {
  std::string_view command;
  std::function<std::string(EnclaveClient&)> call;
  // Sent exactly as written, apart from the newline `reply_with` adds, so each row spells out the
  // whole object with its "type".
  std::string reply;  // the accepted reply, without "type"
  std::string value;  // what the operation gives for it
  // Has to contain "{}": the test replaces its first occurrence with the daemon's message, and
  // `std::string::replace` throws when `find` has found nothing.
  std::string_view error_template;
  // Rows that end after the error template take this default; an operation with wording of its
  // own, such as "Unexpected response on SelfLoad", gives it as the last element.
  std::string_view other_reply_text = kUnexpectedResponse;
};

constexpr std::string_view kMessageAlone = "{}";
const std::vector<std::uint8_t> kBytes{1, 2};

// A command may have more than one row: GetPassphraseData is sent both by `get_passphrase_data`
// and by `get_default_username`, and their two replies leave out different fields, the user name
// in one and the isbn in the other, so both must be accepted as incomplete. A reply kind may also
// serve several commands, as "PasswordCounter" does for reading, rotating and resetting. A new
// operation needs a row here to have its three answers checked.
std::vector<MethodCase> method_cases() {
  // Captured by value in the Setup row, because the returned rows are called after this local is
  // gone.
  PassphraseData data;
  data.template1 = "{username} at {site}";
  data.template2 = "{site} for {username}";
  return {
      {"IsConfigured", [](auto& c) { return outcome(is_configured(c), flag); },
       "{\"type\":\"Configured\",\"is_configured\":true}", "true", "Failed to check configuration: {}"},
      {"Setup", [data](auto& c) { return outcome(setup_passphrases(c, data)); }, "{\"type\":\"SetupSuccess\"}", "ok",
       "Setup failed: {}"},
      {"Clear", [](auto& c) { return outcome(clear_passphrases(c)); }, "{\"type\":\"ClearSuccess\"}", "ok",
       "Clear failed: {}"},
      {"SelfLoad", [](auto& c) { return outcome(restore_passphrases(c)); }, "{\"type\":\"IsLoaded\",\"loaded\":true}",
       "ok", kMessageAlone, "Unexpected response on SelfLoad"},
      {"GetPassphraseData",
       [](auto& c) { return outcome(get_passphrase_data(c), [](const PassphraseData& d) { return d.isbn; }); },
       "{\"type\":\"PassphraseDataResult\",\"data\":{\"isbn\":\"978\",\"template1\":\"a\",\"template2\":\"b\"}}", "978",
       kMessageAlone, "Unexpected response on GetPassphraseData"},
      {"GetPassphraseData", [](auto& c) { return outcome(get_default_username(c), text); },
       "{\"type\":\"PassphraseDataResult\",\"data\":{\"template1\":\"a\",\"template2\":\"b\",\"default_username\":"
       "\"alice\"}}",
       "alice", kMessageAlone, "Unexpected response on GetPassphraseData"},
      {"VerifyIdentity", [](auto& c) { return outcome(check_identity(c, "978-3", 12, 34), flag); },
       "{\"type\":\"IdentityVerified\",\"matches\":true}", "true", kMessageAlone,
       "Unexpected response on VerifyIdentity"},
      {"GetVerificationFingerprint", [](auto& c) { return outcome(get_verification_fingerprint(c), text); },
       "{\"type\":\"VerificationFingerprint\",\"fingerprint\":\"AB12-CD34-EF56-7890\"}", "AB12-CD34-EF56-7890",
       "Failed to get verification fingerprint: {}"},
      {"UnlockSession",
       [](auto& c) {
         return outcome(unlock_session(c, "one two three four five six"),
                        [](StorageTier t) { return std::string(storage_tier_name(t)); });
       },
       "{\"type\":\"SessionUnlocked\",\"tier\":\"Tpm2\"}", "Tpm2", kMessageAlone},
      {"UnlockSessionWithPin",
       [](auto& c) {
         return outcome(unlock_session_with_pin(c, "123456"),
                        [](StorageTier t) { return std::string(storage_tier_name(t)); });
       },
       "{\"type\":\"SessionUnlocked\",\"tier\":\"OsKeychain\"}", "OsKeychain", kMessageAlone},
      {"GetMetadata",
       [](auto& c) {
         return outcome(get_site_metadata(c, "a.com"), [](const SiteMetadata& m) { return number(m.flags); });
       },
       "{\"type\":\"Metadata\",\"metadata\":{\"flags\":3,\"username_ids\":[1],\"usernames\":[\"u\"]}}", "3",
       "Failed to get metadata: {}"},
      {"SetMetadata", [](auto& c) { return outcome(set_site_metadata(c, "a.com", SiteMetadata{})); },
       "{\"type\":\"MetadataSet\"}", "ok", "Failed to set metadata: {}"},
      {"DeleteMetadata", [](auto& c) { return outcome(delete_site_metadata(c, "a.com")); },
       "{\"type\":\"MetadataSet\"}", "ok", "Failed to delete metadata: {}"},
      {"GetUsernameRegistry",
       [](auto& c) {
         // The reply lists id 2 before id 0, while the expected text is "0:a;2:b;": the registry
         // is walked in id order, not in the order the daemon sent.
         return outcome(get_username_registry(c), [](const UsernameRegistry& r) {
           std::string out;
           for (const auto& [id, name] : r) out += number(id) + ":" + name + ";";
           return out;
         });
       },
       "{\"type\":\"Registry\",\"registry\":{\"usernames\":[[2,\"b\"],[0,\"a\"]]}}", "0:a;2:b;",
       "Failed to get username registry: {}"},
      {"RegisterUsername", [](auto& c) { return outcome(register_username(c, "alice"), number); },
       "{\"type\":\"UsernameId\",\"id\":7}", "7", "Failed to register username: {}"},
      {"GetSiteUsernames",
       [](auto& c) {
         // Here the daemon's order is kept: "b" then "a" gives "b,a", not a sorted list. `at`
         // throws on a list that is too short, which fails the test instead of reading past the
         // end.
         return outcome(get_site_usernames(c, "a.com"),
                        [](const std::vector<std::string>& v) { return v.at(0) + "," + v.at(1); });
       },
       "{\"type\":\"SiteUsernames\",\"usernames\":[\"b\",\"a\"]}", "b,a", "Failed to get site usernames: {}"},
      {"DeduplicateUsernames",
       [](auto& c) {
         return outcome(deduplicate_usernames(c), [](const response::DeduplicationComplete& r) {
           return number(r.duplicates_removed.value) + "/" + number(r.unique_usernames.value);
         });
       },
       "{\"type\":\"DeduplicationComplete\",\"duplicates_removed\":2,\"unique_usernames\":5}", "2/5",
       "Failed to deduplicate usernames: {}"},
      {"RemoveUsername", [](auto& c) { return outcome(remove_username(c, 3), maybe); },
       "{\"type\":\"UsernameRemoved\",\"username\":\"bob\"}", "bob", "Failed to remove username: {}"},
      {"RebuildUsernameRegistry",
       [](auto& c) {
         return outcome(rebuild_username_registry(c), [](const response::RegistryRebuilt& r) {
           return number(r.usernames_added.value) + "/" + number(r.total_usernames.value);
         });
       },
       "{\"type\":\"RegistryRebuilt\",\"usernames_added\":1,\"total_usernames\":4}", "1/4",
       "Failed to rebuild registry: {}"},
      {"GeneratePasswordV2",
       [](auto& c) {
         return outcome(generate_password_v2(c, "a.com", "u", 0),
                        [](const SecretBuffer& p) { return std::string(p.view()); });
       },
       "{\"type\":\"PasswordV2\",\"password\":\"pw!Z9\"}", "pw!Z9", kMessageAlone},
      {"GetPasswordCounter", [](auto& c) { return outcome(get_password_counter(c, "a.com", "u"), number); },
       "{\"type\":\"PasswordCounter\",\"counter\":3}", "3", kMessageAlone},
      {"RotatePasswordCounter", [](auto& c) { return outcome(rotate_password_counter(c, "a.com", "u"), number); },
       "{\"type\":\"PasswordCounter\",\"counter\":4}", "4", kMessageAlone},
      // The daemon reports a counter; the operation passes nothing on.
      {"ResetPasswordCounter", [](auto& c) { return outcome(reset_password_counter(c, "a.com", "u")); },
       "{\"type\":\"PasswordCounter\",\"counter\":1}", "ok", kMessageAlone},
      {"GetSsoAssociation", [](auto& c) { return outcome(get_sso_association(c, "https://a.com"), maybe); },
       "{\"type\":\"SsoAssociation\",\"provider\":\"google.com\"}", "google.com", kMessageAlone},
      {"SetSsoAssociation", [](auto& c) { return outcome(set_sso_association(c, "https://a.com", "google.com")); },
       "{\"type\":\"SsoAssociationSet\"}", "ok", kMessageAlone},
      {"ClearSsoAssociation", [](auto& c) { return outcome(clear_sso_association(c, "https://a.com")); },
       "{\"type\":\"SsoAssociationSet\"}", "ok", kMessageAlone},
      {"AddTotpConfig",
       [](auto& c) {
         command::AddTotpConfig config;
         config.site = "a.com";
         config.username = "u";
         config.secret = "JBSWY3DP";
         return outcome(add_totp_config(c, config));
       },
       "{\"type\":\"TotpConfigAdded\"}", "ok", "Failed to add TOTP config: {}"},
      {"GetTotpCode", [](auto& c) { return outcome(generate_totp_code(c, "a.com", "u"), maybe); },
       "{\"type\":\"TotpCode\",\"code\":\"123456\"}", "123456", "Failed to generate TOTP code: {}"},
      {"ListTotpAccounts",
       [](auto& c) {
         return outcome(list_totp_accounts(c), [](const std::vector<TotpAccount>& v) { return v.at(0).site; });
       },
       "{\"type\":\"TotpAccounts\",\"accounts\":[{\"site\":\"a.com\",\"username\":\"u\",\"issuer\":\"I\",\"account\":"
       "\"A\",\"algorithm\":\"SHA1\",\"digits\":6,\"period\":30}]}",
       "a.com", "Failed to list TOTP accounts: {}"},
      {"RemoveTotpConfig", [](auto& c) { return outcome(remove_totp_config(c, "a.com", "u")); },
       "{\"type\":\"TotpConfigRemoved\"}", "ok", "Failed to remove TOTP config: {}"},
      {"ParseOtpauthUri",
       [](auto& c) {
         // The URI names no digit count, so the 8 in "I/A/8" can come only from the reply: the
         // operation hands on the daemon's reading of the URI.
         return outcome(parse_otpauth_uri(c, "otpauth://totp/I:A?secret=AE"),
                        [](const TotpConfig& t) { return t.issuer + "/" + t.account + "/" + number(t.digits); });
       },
       "{\"type\":\"TotpConfigParsed\",\"config\":{\"secret\":[1],\"algorithm\":\"SHA256\",\"digits\":8,\"period\":"
       "60,\"issuer\":\"I\",\"account\":\"A\"}}",
       "I/A/8", "Failed to parse otpauth URI: {}"},
      {"ValidateTotpSetup", [](auto& c) { return outcome(validate_totp_setup(c, "a.com", "u", "123456"), flag); },
       "{\"type\":\"TotpValidation\",\"valid\":true}", "true", "Failed to validate TOTP setup: {}"},
      {"HasTotpConfig", [](auto& c) { return outcome(has_totp_config(c, "a.com", "u"), flag); },
       "{\"type\":\"HasTotp\",\"has_config\":false}", "false", "Failed to check TOTP config: {}"},
      {"CreatePasskey", [](auto& c) { return outcome(create_passkey(c, "a.com", "a.com", "u", kBytes, 1), json_text); },
       "{\"type\":\"PasskeyCreated\",\"credential_id\":[1],\"public_key\":[2],\"attestation_object\":[3],"
       "\"authenticator_data\":[4]}",
       "{\"attestation_object\":[3],\"authenticator_data\":[4],\"credential_id\":[1],\"public_key\":[2]}",
       "Failed to create passkey: {}"},
      {"SignChallenge", [](auto& c) { return outcome(sign_passkey_challenge(c, kBytes, kBytes, "a.com"), json_text); },
       "{\"type\":\"SignatureGenerated\",\"signature\":[9],\"authenticator_data\":[8],\"counter\":5}",
       "{\"authenticator_data\":[8],\"counter\":5,\"signature\":[9]}", "Failed to sign challenge: {}"},
      {"ListPasskeys", [](auto& c) { return outcome(list_passkeys(c), json_list); },
       "{\"type\":\"PasskeysList\",\"passkeys\":[{\"z\":1,\"a\":[2]},\"odd\"]}", "[{\"z\":1,\"a\":[2]},\"odd\"]",
       "Failed to list passkeys: {}"},
      {"GetPasskeysForRp",
       [](auto& c) { return outcome(get_passkeys_for_rp(c, "a.com"), json::to_json<std::vector<PasskeyAccount>>); },
       "{\"type\":\"RpPasskeys\",\"passkeys\":[{\"credential_id\":[1],\"rp_id\":\"a.com\",\"user_handle\":[2],"
       "\"username\":\"u\",\"version\":1,\"counter\":2,\"created_at\":3,\"last_used_at\":4,\"extra\":0}]}",
       "[{\"credential_id\":[1],\"rp_id\":\"a.com\",\"user_handle\":[2],\"username\":\"u\",\"version\":1,\"counter\":2,"
       "\"created_at\":3,\"last_used_at\":4}]",
       "Failed to get passkeys for RP: {}"},
      {"RemovePasskey", [](auto& c) { return outcome(remove_passkey(c, kBytes)); }, "{\"type\":\"PasskeyRemoved\"}",
       "ok", "Failed to remove passkey: {}"},
      {"GetNote", [](auto& c) { return outcome(get_note(c, "a.com", "u"), maybe); },
       "{\"type\":\"NoteResult\",\"note\":\"hello\"}", "hello", "Failed to get note: {}"},
      {"SetNote", [](auto& c) { return outcome(set_note(c, "a.com", "u", "hello")); }, "{\"type\":\"NoteSet\"}", "ok",
       "Failed to set note: {}"},
      {"StoreVerificationImage", [](auto& c) { return outcome(store_verification_image(c, kBytes)); },
       "{\"type\":\"VerificationImageStored\"}", "ok", "Failed to store verification image: {}"},
      {"LoadVerificationImage",
       [](auto& c) {
         // A present image is shown by its size, so the reply's `[1,2,3]` gives "3 bytes". "-"
         // would mean an empty optional, the answer to "NoVerificationImage" in the next test.
         return outcome(load_verification_image(c),
                        [](const std::optional<Bytes>& b) { return b ? number(b->size()) + " bytes" : "-"; });
       },
       "{\"type\":\"VerificationImage\",\"image_data\":[1,2,3]}", "3 bytes", "Failed to load verification image: {}"},
      {"DeleteVerificationImage", [](auto& c) { return outcome(delete_verification_image(c)); },
       "{\"type\":\"VerificationImageDeleted\"}", "ok", "Failed to delete verification image: {}"},
      {"HasVerificationImage", [](auto& c) { return outcome(has_verification_image(c), flag); },
       "{\"type\":\"VerificationImagePresent\",\"has_image\":true}", "true", "Failed to check verification image: {}"},
      {"GetSyncState",
       [](auto& c) {
         return outcome(get_sync_state(c),
                        [](const response::SyncState& s) { return s.node_id + "@" + number(s.last_hlc); });
       },
       "{\"type\":\"SyncState\",\"node_id\":\"n1\",\"last_hlc\":9}", "n1@9", "GetSyncState failed: {}"},
      {"GetSyncDocuments",
       [](auto& c) {
         return outcome(get_sync_documents(c, {"username_registry"}),
                        [](const std::vector<SyncDocument>& d) { return d.at(0).doc_uuid; });
       },
       "{\"type\":\"SyncDocuments\",\"documents\":[{\"doc_uuid\":\"d1\",\"encrypted_data\":[1],\"hlc_timestamp\":2,"
       "\"node_id\":\"n\",\"version\":1,\"deleted\":false}]}",
       "d1", "GetSyncDocuments failed: {}"},
      {"ApplySyncDocuments",
       [](auto& c) {
         // The list of documents is empty, yet the row still expects the command to reach the
         // daemon and its counts to come back: an empty list is no reason for the operation to
         // return early.
         return outcome(apply_sync_documents(c, {}), [](const response::SyncApplied& r) {
           return number(r.applied.value) + "/" + number(r.skipped.value);
         });
       },
       "{\"type\":\"SyncApplied\",\"applied\":1,\"skipped\":2}", "1/2", "ApplySyncDocuments failed: {}"},
      {"SyncSetAuthToken", [](auto& c) { return outcome(set_sync_auth_token(c, "token", "cred")); },
       "{\"type\":\"SyncAuthTokenSet\"}", "ok", "SyncSetAuthToken failed: {}"},
      {"GetSyncAuthTokens",
       [](auto& c) {
         // A null in the reply becomes an absent value, which `maybe` shows as "-". With a token
         // and a null credential id the result is "t/-", so the two fields are read independently.
         return outcome(get_sync_auth_tokens(c), [](const response::SyncAuthTokens& t) {
           return maybe(t.access_token) + "/" + maybe(t.credential_id);
         });
       },
       "{\"type\":\"SyncAuthTokens\",\"access_token\":\"t\",\"credential_id\":null}", "t/-",
       "GetSyncAuthTokens failed: {}"},
      {"ClearSyncAuthTokens", [](auto& c) { return outcome(clear_sync_auth_tokens(c)); },
       "{\"type\":\"SyncAuthTokensCleared\"}", "ok", "ClearSyncAuthTokens failed: {}"},
  };
}

// All rows run over one client, so an Error or an unexpected reply must also leave it usable for
// the next operation. The checks are EXPECT, not ASSERT, so one failing row does not hide those
// after it.
TEST(EnclaveMethods, EachGivesItsValueItsErrorTextOrTheUnexpectedReplyText) {
  ScriptedDaemon daemon;
  // Braces in the daemon's message must come through as they are, not as a format.
  const std::string message = "boom {0} {}";
  for (const auto& c : method_cases()) {
    SCOPED_TRACE(c.command);
    daemon.reply_with(c.reply);
    EXPECT_EQ(c.call(daemon.client()), c.value);
    // Shows that the row's lambda really sends the command it is listed under; the value alone
    // would not, since several commands share a reply kind.
    EXPECT_EQ(daemon.last_command(), c.command);

    // The message can be pasted into the JSON unescaped because it holds no quote, backslash or
    // control character.
    daemon.reply_with("{\"type\":\"Error\",\"message\":\"" + message + "\"}");
    std::string expected(c.error_template);
    // Only the first "{}" is replaced, which leaves the one inside the message alone. "Setup
    // failed: {}" becomes "Setup failed: boom {0} {}", and `kMessageAlone` becomes the bare
    // message.
    expected.replace(expected.find("{}"), 2, message);
    EXPECT_EQ(c.call(daemon.client()), "error: " + expected);

    // No operation accepts this kind, so it stands for a mismatch between the two programs.
    daemon.reply_with("{\"type\":\"NoteDeleted\"}");
    EXPECT_EQ(c.call(daemon.client()), "error: " + std::string(c.other_reply_text));
  }
}

// Replies whose kind or content has a meaning of its own, instead of the prefixed text the table
// checks. Both session replies become "SESSION_LOCKED" in operations with quite different values.
// One particular Error message means an account without a code, hence "-", while "IsLoaded" turns
// into an error when its flag is false.
TEST(EnclaveMethods, RepliesThatAreAnswersRatherThanFailures) {
  ScriptedDaemon daemon;
  EnclaveClient& client = daemon.client();
  struct Case {
    std::string reply;
    std::function<std::string(EnclaveClient&)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"{\"type\":\"SessionExpired\"}",
       [](auto& c) {
         return outcome(generate_password_v2(c, "a.com", "u", 0), [](const SecretBuffer&) { return "password"; });
       },
       "error: SESSION_LOCKED"},
      // Every operation answers the daemon's locked or lapsed session the same way.
      {"{\"type\":\"SessionExpired\"}", [](auto& c) { return outcome(get_password_counter(c, "a.com", "u"), number); },
       "error: SESSION_LOCKED"},
      {"{\"type\":\"SessionLocked\"}", [](auto& c) { return outcome(generate_totp_code(c, "a.com", "u"), maybe); },
       "error: SESSION_LOCKED"},
      {"{\"type\":\"SessionLocked\"}",
       [](auto& c) { return outcome(list_passkeys(c), [](const auto&) { return "list"; }); }, "error: SESSION_LOCKED"},
      {"{\"type\":\"SessionExpired\"}",
       [](auto& c) {
         return outcome(load_verification_image(c), [](const std::optional<Bytes>& b) { return b ? "image" : "none"; });
       },
       "error: SESSION_LOCKED"},
      {"{\"type\":\"Error\",\"message\":\"No TOTP configuration found for this account\"}",
       [](auto& c) { return outcome(generate_totp_code(c, "a.com", "u"), maybe); }, "-"},
      {"{\"type\":\"NoVerificationImage\"}",
       [](auto& c) {
         return outcome(load_verification_image(c), [](const std::optional<Bytes>& b) { return b ? "image" : "none"; });
       },
       "none"},
      {"{\"type\":\"NoteResult\",\"note\":null}", [](auto& c) { return outcome(get_note(c, "a.com", "u"), maybe); },
       "-"},
      {"{\"type\":\"IsLoaded\",\"loaded\":false}", [](auto& c) { return outcome(restore_passphrases(c)); },
       "error: No stored passphrase config (not configured)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    daemon.reply_with(c.reply);
    EXPECT_EQ(c.call(client), c.expected);
  }
}

// The reply makes the restore fail on purpose: the entry must be gone even so, which shows that
// its removal does not depend on a successful restore.
TEST(EnclaveMethods, RestoreRemovesTheLegacyEntryFirst) {
  ScriptedDaemon daemon;
  ASSERT_TRUE(keystore::write(kKeystoreService, "passphrase_config", "{}"));
  daemon.reply_with("{\"type\":\"IsLoaded\",\"loaded\":false}");
  EXPECT_FALSE(restore_passphrases(daemon.client()));
  // Compared with a `Result` that holds false, so a key store lookup that fails does not pass for
  // a missing entry.
  EXPECT_EQ(keystore::exists(kKeystoreService, "passphrase_config"), Result<bool>(false));
}

// No daemon is created here, so the connection itself fails. `ASSERT_FALSE` asks whether the
// `Result` is an error, not what the bool inside it is: an answer of "not configured" would be a
// `Result` holding false and would stop the test at that line.
TEST(EnclaveMethods, AFailedExchangeIsAnErrorNeverNotConfigured) {
  auto client = EnclaveClient::create();
  ASSERT_TRUE(client);
  auto configured = is_configured(*client);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message(), "Failed to connect to enclave socket");
}

// The daemon's side of the session-key wrap, as a daemon builds it for the registered key.
std::string wrap_reply(const std::string& request, bool damage) {
  auto parsed = json::parse(request);
  crypto::Bytes pk;
  // The request carries the public key as an array of numbers, one per byte, so it is put together
  // again byte by byte before wrapping.
  for (const auto& b : parsed->find("pk")->as_array()) pk.push_back(static_cast<std::uint8_t>(b.as_unsigned()));
  crypto::Bytes kem_ct = *crypto::wrap_session_key(crypto::Bytes(32, 0x5A), pk);
  // Flips one bit of the last byte. Length and JSON form stay as they were, so the refusal has to
  // come from opening the wrap and not from reading the reply.
  if (damage) kem_ct.back() ^= 1;
  json::Writer w;
  w.begin_object().key("type").string("KyberKeyRegistered").key("kem_ct").bytes(kem_ct).end_object();
  return std::string(w.text().view()) + "\n";
}

// Needs its own daemon in place of `ScriptedDaemon`, because the reply has to be computed from the
// key in the request. The damaged wrap comes first: the client must then hold no session, and the
// same client must still be able to register afterwards.
TEST(EnclaveMethods, KeyRegistrationKeepsTheSessionOnlyWhenTheWrapOpens) {
  // Atomic because the handler may read it on the daemon's thread while the test sets it, and
  // declared before `daemon` because the handler refers to it.
  std::atomic<bool> damage{false};
  FakeDaemon daemon(service_socket_path().value(), testing::store_service_secret(),
                    testing::after_attach([&](FakeConnection& c, int) {
                      if (!c.handshake()) return;
                      c.read_request_type();
                      c.send(wrap_reply(c.last_request(), damage));
                    }));
  EnclaveClient client = testing::attached_client();

  damage = true;
  auto refused = register_kyber_key(client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to open the enclave's session-key wrap");
  EXPECT_FALSE(client.has_mlkem_session());

  damage = false;
  auto registered = register_kyber_key(client);
  // The streamed text is evaluated only when the expectation fails, so `error()` is not called on
  // a success.
  EXPECT_TRUE(registered) << registered.error().chain();
  EXPECT_TRUE(client.has_mlkem_session());
}

// Kept out of the table because its accepted reply cannot be a fixed text: it depends on the
// client's key. The failing replies can be scripted, and they may not leave a session behind.
TEST(EnclaveMethods, KeyRegistrationTexts) {
  ScriptedDaemon daemon;
  daemon.reply_with("{\"type\":\"Error\",\"message\":\"No passphrase data configured\"}");
  EXPECT_EQ(outcome(register_kyber_key(daemon.client())),
            "error: P6 Kyber key registration failed: No passphrase data configured");
  EXPECT_EQ(daemon.last_command(), "RegisterKyberPublicKey");
  daemon.reply_with("{\"type\":\"NoteDeleted\"}");
  EXPECT_EQ(outcome(register_kyber_key(daemon.client())), "error: Unexpected response on RegisterKyberPublicKey");
  EXPECT_FALSE(daemon.client().has_mlkem_session());
}

}  // namespace
}  // namespace hollistern::app
