// Every command of the protocol against the real daemon, through the stand-in application: a user's
// day from before set-up to a cleared configuration, with the reply each step must give.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/dispatcher.h"
#include "enclave_testing/daemon_harness.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/json.h"
#include "storage/lifecycle.h"
#include "storage/site_metadata.h"
#include "storage/tier.h"
#include "storage/totp_configs.h"
#include "types/command.h"
#include "types/response.h"

namespace hollistern::enclave {
namespace {

// One request and the reply it must get. Both texts may hold the placeholders defined below, which
// the test fills in just before the step runs.
struct Step {
  std::string command;
  // The reply line, whole, or when `prefix` is set its beginning (for replies holding random
  // or derived values).
  std::string reply;
  bool prefix = false;
};

// The two builders keep the kind of comparison visible at the front of a table row. An exact row
// pins the whole line, including member order and spacing.
Step exact(std::string command, std::string reply) { return {std::move(command), std::move(reply), false}; }
// For replies that end in something the table cannot know, such as a password, a code or a node
// id. The text given must stop before the first such value.
Step starts(std::string command, std::string reply) { return {std::move(command), std::move(reply), true}; }

// Serves both as the data sent with Setup and as the data expected back from GetPassphraseData.
// Since that reply is compared whole, the members must stand here in the order and spacing the
// daemon writes.
const std::string kAnswers = R"({"isbn":"978-0-306-40615-7","page1":42,"page2":317,"template1":"{username}-{site}",)"
                             R"("template2":"{site}/{username}","default_username":"alice","password_length":18})";
// Members without the enclosing braces, to be spliced into a request after its type. The requests
// that use it must supply the comma before and after it.
const std::string kPasskeyRp = R"("site":"example.com","rp_id":"example.com","username":"alice")";
// Stand for the credential id of the passkey the day creates, as its JSON array and as the store's
// key (lower-case hex), in the steps that come after it.
constexpr std::string_view kCreatedCredentialId = "$CREATED_CREDENTIAL_ID";
// Used in the reply to the second removal of the created passkey, where the error names the
// credential in hex. The requests use the array form instead.
constexpr std::string_view kCreatedStoreKey = "$CREATED_STORE_KEY";

// `text` with every `placeholder` replaced by `value`.
std::string filled_in(std::string text, std::string_view placeholder, std::string_view value) {
  // The search goes on behind the inserted value, so a value that itself contained the placeholder
  // would not be expanded again. An empty value is fine too: the text shrinks and the search
  // resumes at the same place.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// The "credential_id" bytes of a PasskeyCreated reply.
std::vector<std::uint8_t> created_credential_id(const std::string& reply) {
  std::vector<std::uint8_t> bytes;
  auto parsed = json::parse(reply);
  const json::Value* id = parsed ? parsed->find("credential_id") : nullptr;
  // A reply that does not parse, has no such member or holds something other than an array gives
  // an empty vector. The caller then carries on with an id of [], and the later passkey steps fail
  // on their own replies.
  if (id == nullptr || id->kind() != json::Kind::Array) return bytes;
  // The cast keeps the low eight bits, so the numbers are expected to lie between 0 and 255.
  for (const json::Value& b : id->as_array()) bytes.push_back(static_cast<std::uint8_t>(b.as_unsigned()));
  return bytes;
}

// Bytes as the protocol writes them: a JSON array of numbers.
std::string json_array_of(const std::vector<std::uint8_t>& bytes) {
  // Written without spaces, for example [9,9,9], and an empty vector gives [], which is still
  // valid JSON in a request.
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

// The order of the rows is part of the test, because they all act on one daemon and build on what
// earlier rows left. The first accepted pepper, for instance, makes the one ending in "eight" a
// wrong passphrase, and the passkey rows need the credential created before them. A row that is
// moved or removed can change the replies of later ones. The test also counts the distinct
// commands used here, so a new command in the protocol needs a row of its own.
std::vector<Step> a_users_day() {
  // The username rows show how much state is shared. "alice" and " Alice" are registered as ids 0
  // and 1, and the site's metadata refers to id 1. Deduplication removes one of them and leaves
  // the site listing "alice". Removing id 0 then empties the registry but not the metadata, so the
  // rebuild finds "alice" there and reports one name added and one in total. Deleting the metadata
  // comes after that, as the rebuild would otherwise have nothing to read.
  return {
      // Before set-up.
      exact(R"({"type":"IsConfigured"})", R"({"type":"Configured","is_configured":false})"),
      exact(R"({"type":"HasStoredConfig"})", R"({"type":"IsLoaded","loaded":false})"),
      exact(R"({"type":"SelfLoad"})", R"({"type":"IsLoaded","loaded":false})"),
      exact(R"({"type":"GetPassphraseData"})", R"({"type":"Error","message":"No passphrase data configured"})"),
      exact(R"({"type":"VerifyIdentity","isbn":"x","page1":1,"page2":2})",
            R"({"type":"Error","message":"Not configured"})"),
      exact(R"({"type":"GetVerificationFingerprint"})",
            R"({"type":"Error","message":"Passphrases not configured: No passphrase data configured"})"),
      exact(R"({"type":"GeneratePasswordV2","site":"example.com","username":"alice","counter":0})",
            R"({"type":"SessionExpired"})"),
      exact(R"({"type":"Setup","data":{"isbn":"1","page1":1,"page2":2,"template1":"{USERNAME}",)"
            R"("template2":"x","default_username":"a","password_length":18}})",
            R"({"type":"Error","message":"template1 must contain {username}"})"),
      // Set-up and the session.
      exact(R"({"type":"Setup","data":)" + kAnswers + "}", R"({"type":"SetupSuccess"})"),
      exact(R"({"type":"IsConfigured"})", R"({"type":"Configured","is_configured":true})"),
      exact(R"({"type":"HasStoredConfig"})", R"({"type":"IsLoaded","loaded":true})"),
      exact(
          R"({"type":"GetStorageTier"})",
          R"({"type":"StorageTierInfo","tier":"OsKeychain","description":"OS Keychain (libsecret) — session-cached"})"),
      exact(R"({"type":"UnlockSession","pepper":"too short"})",
            R"({"type":"Error","message":"UnlockSession failed: Pepper must contain at least 6 words"})"),
      exact(R"({"type":"UnlockSession","pepper":"mossy granite ladder violet tundra seven"})",
            R"({"type":"SessionUnlocked","tier":"OsKeychain"})"),
      exact(R"({"type":"UnlockSession","pepper":"mossy granite ladder violet tundra eight"})",
            R"({"type":"Error","message":"UnlockSession failed: Wrong passphrase"})"),
      exact(R"({"type":"LockSession"})", R"({"type":"SessionLocked"})"),
      exact(R"({"type":"UnlockSessionWithPin","pin":"042318"})",
            R"({"type":"Error","message":"UnlockSessionWithPin failed: Invalid PIN"})"),
      exact(R"({"type":"UnlockSessionWithPin","pin":"042317"})", R"({"type":"SessionUnlocked","tier":"OsKeychain"})"),
      exact(R"({"type":"GetPassphraseData"})", R"({"type":"PassphraseDataResult","data":)" + kAnswers + "}"),
      exact(R"({"type":"VerifyIdentity","isbn":"978 0 306 40615 7","page1":42,"page2":317})",
            R"({"type":"IdentityVerified","matches":true})"),
      exact(R"({"type":"VerifyIdentity","isbn":"9780306406157","page1":42,"page2":318})",
            R"({"type":"IdentityVerified","matches":false})"),
      starts(R"({"type":"GetVerificationFingerprint"})", R"({"type":"VerificationFingerprint","fingerprint":")"),
      starts(R"({"type":"RegisterKyberPublicKey","pk":[1,2,3]})",
             R"({"type":"Error","message":"P6 RegisterKyberPublicKey failed: )"),
      // Passwords and counters.
      starts(R"({"type":"GeneratePasswordV2","site":"https://www.Example.com/login","username":"alice","counter":0})",
             R"({"type":"PasswordV2","password":")"),
      exact(R"({"type":"GetPasswordCounter","site":"example.com","username":"alice"})",
            R"({"type":"PasswordCounter","counter":0})"),
      exact(R"({"type":"RotatePasswordCounter","site":"example.com","username":"alice"})",
            R"({"type":"PasswordCounter","counter":1})"),
      exact(R"({"type":"ResetPasswordCounter","site":"example.com","username":"alice"})",
            R"({"type":"PasswordCounter","counter":0})"),
      // Site metadata and usernames.
      exact(R"({"type":"RegisterUsername","username":"alice"})", R"({"type":"UsernameId","id":0})"),
      exact(R"({"type":"RegisterUsername","username":" Alice"})", R"({"type":"UsernameId","id":1})"),
      exact(R"({"type":"GetUsernameRegistry"})",
            R"({"type":"Registry","registry":{"usernames":[[0,"alice"],[1," Alice"]]}})"),
      exact(R"({"type":"SetMetadata","site":"example.com","metadata":{"flags":1,"length_override":24,)"
            R"("allowed_symbols":null,"username_ids":[1],"usernames":[" Alice"]}})",
            R"({"type":"MetadataSet"})"),
      starts(R"({"type":"GetMetadata","site":"example.com"})",
             R"({"type":"Metadata","metadata":{"flags":1,"length_override":24,)"),
      exact(R"({"type":"GetSiteUsernames","site":"example.com"})",
            R"({"type":"SiteUsernames","usernames":[" Alice"]})"),
      exact(R"({"type":"DeduplicateUsernames"})",
            R"({"type":"DeduplicationComplete","duplicates_removed":1,"unique_usernames":1})"),
      exact(R"({"type":"GetSiteUsernames","site":"example.com"})", R"({"type":"SiteUsernames","usernames":["alice"]})"),
      exact(R"({"type":"RemoveUsername","id":0})", R"({"type":"UsernameRemoved","username":"alice"})"),
      exact(R"({"type":"RebuildUsernameRegistry"})",
            R"({"type":"RegistryRebuilt","usernames_added":1,"total_usernames":1})"),
      exact(R"({"type":"DeleteMetadata","site":"example.com"})", R"({"type":"MetadataSet"})"),
      exact(R"({"type":"GetMetadata","site":"example.com"})",
            R"({"type":"Error","message":"Failed to get metadata: No metadata found for site: example.com"})"),
      // Single sign-on.
      exact(R"({"type":"GetSsoAssociation","origin":"https://app.example"})",
            R"({"type":"SsoAssociation","provider":null})"),
      exact(R"({"type":"SetSsoAssociation","origin":"https://app.example","provider":"google"})",
            R"({"type":"SsoAssociationSet"})"),
      exact(R"({"type":"GetSsoAssociation","origin":"https://app.example"})",
            R"({"type":"SsoAssociation","provider":"google"})"),
      exact(R"({"type":"ClearSsoAssociation","origin":"https://app.example"})", R"({"type":"SsoAssociationSet"})"),
      // TOTP.
      exact(
          R"({"type":"AddTotpConfig","site":"example.com","username":"alice","secret":"not base32!"})",
          R"({"type":"Error","message":"Invalid Base32 secret: Invalid TOTP secret: Failed to decode Base32: invalid symbol at 9"})"),
      exact(R"({"type":"AddTotpConfig","site":"example.com","username":"alice","secret":"JBSWY3DPEHPK3PXP"})",
            R"({"type":"TotpConfigAdded"})"),
      exact(R"({"type":"HasTotpConfig","site":"example.com","username":"alice"})",
            R"({"type":"HasTotp","has_config":true})"),
      exact(R"({"type":"ListTotpAccounts"})",
            R"({"type":"TotpAccounts","accounts":[{"site":"example.com","username":"alice","issuer":"example.com",)"
            R"("account":"alice","digits":6,"period":30,"algorithm":"SHA1"}]})"),
      starts(R"({"type":"GetTotpCode","site":"example.com","username":"alice"})", R"({"type":"TotpCode","code":")"),
      starts(R"({"type":"ValidateTotpSetup","site":"example.com","username":"alice","test_code":"12345"})",
             R"({"type":"TotpValidation","valid":false})"),
      exact(R"({"type":"RemoveTotpConfig","site":"example.com","username":"alice"})",
            R"({"type":"TotpConfigRemoved"})"),
      exact(R"({"type":"GetTotpCode","site":"example.com","username":"alice"})",
            R"({"type":"Error","message":"No TOTP configuration found for this account"})"),
      exact(R"({"type":"ValidateTotpSetup","site":"example.com","username":"alice","test_code":"123456"})",
            R"({"type":"Error","message":"No TOTP configuration found"})"),
      starts(
          R"({"type":"ParseOtpauthUri","uri":"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example"})",
          R"({"type":"TotpConfigParsed","config":{"secret":[)"),
      // Passkeys.
      starts(R"({"type":"CreatePasskey",)" + kPasskeyRp + R"(,"user_handle":[1,2,3],"version":1})",
             R"({"type":"PasskeyCreated","credential_id":[)"),
      starts(R"({"type":"ListPasskeys"})", R"({"type":"PasskeysList","passkeys":[{"credential_id":[)"),
      starts(R"({"type":"GetPasskeysForRp","rp_id":"example.com"})", R"({"type":"RpPasskeys","passkeys":[{)"),
      exact(R"({"type":"GetPasskeysForRp","rp_id":"other.example"})", R"({"type":"RpPasskeys","passkeys":[]})"),
      starts(R"({"type":"SignChallenge","credential_id":[9,9,9],"challenge":[1],"rp_id":"example.com"})",
             R"({"type":"Error","message":")"),
      exact(R"({"type":"RemovePasskey","credential_id":[9,9,9]})",
            R"({"type":"Error","message":"Failed to remove passkey: Passkey not found: 090909"})"),
      exact(R"({"type":"RemovePasskey","credential_id":)" + std::string(kCreatedCredentialId) + "}",
            R"({"type":"PasskeyRemoved"})"),
      exact(R"({"type":"ListPasskeys"})", R"({"type":"PasskeysList","passkeys":[]})"),
      exact(R"({"type":"RemovePasskey","credential_id":)" + std::string(kCreatedCredentialId) + "}",
            R"({"type":"Error","message":"Failed to remove passkey: Passkey not found: )" +
                std::string(kCreatedStoreKey) + "\"}"),
      // Notes.
      exact(R"({"type":"GetNote","site":"example.com","username":"alice"})", R"({"type":"NoteResult","note":null})"),
      exact(
          R"({"type":"SetNote","site":"example.com","username":"alice","note":"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13"})",
          R"({"type":"Error","message":"Note cannot exceed 12 lines"})"),
      exact(R"({"type":"SetNote","site":"example.com","username":"alice","note":"recovery codes in the safe"})",
            R"({"type":"NoteSet"})"),
      exact(R"({"type":"GetNote","site":"example.com","username":"alice"})",
            R"({"type":"NoteResult","note":"recovery codes in the safe"})"),
      exact(R"({"type":"DeleteNote","site":"example.com","username":"alice"})", R"({"type":"NoteDeleted"})"),
      exact(R"({"type":"DeleteSiteNotes","site":"example.com"})", R"({"type":"NoteDeleted"})"),
      // The verification image.
      exact(R"({"type":"HasVerificationImage"})", R"({"type":"VerificationImagePresent","has_image":false})"),
      exact(R"({"type":"LoadVerificationImage"})", R"({"type":"NoVerificationImage"})"),
      exact(R"({"type":"StoreVerificationImage","image_data":[1,2,3]})", R"({"type":"VerificationImageStored"})"),
      exact(R"({"type":"LoadVerificationImage"})", R"({"type":"VerificationImage","image_data":[1,2,3]})"),
      exact(R"({"type":"DeleteVerificationImage"})", R"({"type":"VerificationImageDeleted"})"),
      // Sync.
      starts(R"({"type":"GetSyncState"})", R"({"type":"SyncState","node_id":")"),
      starts(R"({"type":"GetSyncDocuments","keys":[]})", R"({"type":"SyncDocuments","documents":[)"),
      exact(R"({"type":"ApplySyncDocuments","documents":[]})", R"({"type":"SyncApplied","applied":0,"skipped":0})"),
      exact(R"({"type":"SyncSetAuthToken","access_token":"token-1","credential_id":"cred-1"})",
            R"({"type":"SyncAuthTokenSet"})"),
      exact(R"({"type":"GetSyncAuthTokens"})",
            R"({"type":"SyncAuthTokens","access_token":"token-1","credential_id":"cred-1"})"),
      exact(R"({"type":"ClearSyncAuthTokens"})", R"({"type":"SyncAuthTokensCleared"})"),
      exact(R"({"type":"GetSyncAuthTokens"})", R"({"type":"SyncAuthTokens","access_token":null,"credential_id":null})"),
      // Clearing everything.
      exact(R"({"type":"Clear"})", R"({"type":"ClearSuccess"})"),
      exact(R"({"type":"IsConfigured"})", R"({"type":"Configured","is_configured":false})"),
      exact(R"({"type":"GeneratePasswordV2","site":"example.com","username":"alice","counter":0})",
            R"({"type":"SessionExpired"})"),
  };
}

TEST(Dispatcher, AnswersEveryCommandAsTheTableSays) {
  // Several rows expect the tier OsKeychain and its description word for word. With a TPM the
  // daemon would name another tier, and those rows would fail without anything being broken.
  if (storage::probe_storage_tier() == StorageTier::Tpm2)
    GTEST_SKIP() << "this machine has a TPM; the replies name the key-store tier";
  testing::Daemon daemon;
  // Without this wait the first step could reach the daemon before it accepts connections. It is
  // an assertion because no later step means anything if the daemon is not up.
  ASSERT_TRUE(daemon.wait_until_serving());

  const std::vector<Step> steps = a_users_day();
  // A set, because many commands occur in several rows and must count once.
  std::set<std::string> seen;
  // Starts as an empty array so that a request filled in before any passkey exists would still be
  // valid JSON.
  std::string created_id = "[]";
  std::string created_store_key;
  // A connection may carry five requests a second; a fresh connection per step keeps well within.
  for (const Step& step : steps) {
    // Both placeholders are replaced in the request at the moment it is sent, not when the table
    // is built, since the credential id becomes known halfway through the day.
    const std::string line =
        filled_in(filled_in(step.command, kCreatedCredentialId, created_id), kCreatedStoreKey, created_store_key);
    const std::string expected = filled_in(step.reply, kCreatedStoreKey, created_store_key);
    // The line is also read in the test process, apart from the daemon's own reading of it. This
    // yields the command's name for the final count and its type for the passkey check below, and
    // it catches a mistyped row before it is sent.
    auto command = read_command(line);
    ASSERT_TRUE(command) << line << ": " << command.error().message();
    seen.insert(std::string(command_name(*command)));
    // The application runs afresh for this one request. Set-up data, the unlocked session and the
    // stored records must therefore live in the daemon to be there for the next step.
    const testing::AppRun run = daemon.app({line});
    // A run gives two lines and the reply is the second. The count is asserted because reading
    // index 1 of a shorter list would be undefined behaviour.
    ASSERT_EQ(run.lines.size(), 2u) << line;
    const std::string& reply = run.lines[1];
    // Mismatches do not stop the loop, so one run lists all the rows that differ. After a failure
    // in a row that changes state, later failures may merely follow from it.
    if (step.prefix) {
      EXPECT_TRUE(reply.starts_with(expected)) << line << "\n  got: " << reply;
    } else {
      EXPECT_EQ(reply, expected) << line;
    }
    // Recognised by the type of the command and not by its position in the table. A second
    // CreatePasskey row would replace both values for the rows after it.
    if (std::holds_alternative<command::CreatePasskey>(*command)) {
      const auto bytes = created_credential_id(reply);
      created_id = json_array_of(bytes);
      // The daemon's error message names a passkey in lower-case hex without separators, as in
      // 090909 for the id [9,9,9].
      created_store_key = codec::hex_encode(bytes);
    }
  }
  // Ties the table to the protocol's list of names: with a command left out of the table, the set
  // is smaller than the list. The comparison is of sizes, so a failure does not say which name is
  // absent.
  EXPECT_EQ(seen.size(), kCommandNames.size());
}

// The reply to one request line, dispatched in this process.
std::string dispatch_line(EnclaveStorage& storage, const std::string& line) {
  // Takes the same path as a request to the daemon from parsing to serialisation, but without a
  // process, a connection or the application. The caller keeps the storage, so a test can look
  // into it after the reply.
  auto command = read_command(line);
  EXPECT_TRUE(command) << line;
  // The expectation above records a failure without leaving the function, and the fatal assertions
  // of GoogleTest cannot be used where a value is returned. This return keeps an unreadable
  // command from being dereferenced.
  if (!command) return {};
  // The serialised reply is a temporary that lives until the end of the statement, so the view has
  // to be copied into the string right here.
  return std::string(serialize_response(dispatch_command(std::move(*command), storage)).view());
}

TEST(Dispatcher, AFailedSaveIsReportedAndTheChangeStaysInMemory) {
  EnclaveStorage storage;  // no set-up data, so there is no storage key to save under
  // The handlers change the record in memory first and save afterwards. With nothing to derive a
  // key from, the save fails and the reply names the record that was not written.
  EXPECT_EQ(dispatch_line(storage, R"({"type":"SetMetadata","site":"example.com","metadata":{"flags":2,)"
                                   R"("length_override":null,"allowed_symbols":"","username_ids":[],"usernames":[]}})"),
            R"({"type":"Error","message":"Failed to save site_metadata: No passphrase data configured"})");
  // The error did not undo the change: the new flags can be read back from the same storage
  // object.
  EXPECT_EQ(storage::get_site_metadata(storage, "example.com").value().flags, 2);
  EXPECT_EQ(dispatch_line(storage, R"({"type":"RegisterUsername","username":"alice"})"),
            R"({"type":"Error","message":"Failed to save username_registry: No passphrase data configured"})");
  // The name kept id 0 although its registration was answered with an error. A client that repeats
  // the request after such a reply meets the name already in the registry.
  EXPECT_EQ(dispatch_line(storage, R"({"type":"GetUsernameRegistry"})"),
            R"({"type":"Registry","registry":{"usernames":[[0,"alice"]]}})");
  EXPECT_EQ(dispatch_line(storage, R"({"type":"SetSsoAssociation","origin":"https://a.example","provider":"github"})"),
            R"({"type":"Error","message":"Failed to save sso_associations: No passphrase data configured"})");
  // The same holds for the third kind of record, read back through the protocol this time.
  EXPECT_EQ(dispatch_line(storage, R"({"type":"GetSsoAssociation","origin":"https://a.example"})"),
            R"({"type":"SsoAssociation","provider":"github"})");
}

TEST(Dispatcher, TotpConfigurationDefaultsAndAlgorithmNames) {
  EnclaveStorage storage;
  // Gives the storage a key to save under. Without it, the additions below would be answered with
  // a failed save, as in the test above.
  ASSERT_TRUE(storage::hold_passphrase_data(storage, testing::sample_answers()));
  struct Case {
    // Begins with a comma because it is appended to an object that already has members. The empty
    // text stands for a request that leaves the algorithm out.
    std::string algorithm_member;
    TotpAlgorithm stored;
  };
  // The names are matched exactly, in upper case. Anything else, such as "sha256" or "MD5", is
  // accepted without an error and stored as SHA1, so a client gets no sign that its choice was not
  // taken.
  const std::vector<Case> cases = {{"", TotpAlgorithm::SHA1},
                                   {R"(,"algorithm":"SHA256")", TotpAlgorithm::SHA256},
                                   {R"(,"algorithm":"SHA512")", TotpAlgorithm::SHA512},
                                   {R"(,"algorithm":"sha256")", TotpAlgorithm::SHA1},
                                   {R"(,"algorithm":"SHA1")", TotpAlgorithm::SHA1},
                                   {R"(,"algorithm":"MD5")", TotpAlgorithm::SHA1}};
  for (const auto& c : cases) {
    ASSERT_EQ(dispatch_line(storage, R"({"type":"AddTotpConfig","site":"example.com","username":"alice",)"
                                     R"("secret":"JBSWY3DPEHPK3PXP")" +
                                         c.algorithm_member + "}"),
              R"({"type":"TotpConfigAdded"})")
        << c.algorithm_member;
    // All the cases write to the same account, so reading it back also shows that an addition
    // replaces the configuration before it. After the SHA512 case, for example, "sha256" must
    // bring the stored value back to SHA1.
    auto config = storage::get_totp_config(storage, "example.com", "alice");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->algorithm, c.stored) << c.algorithm_member;
    // The requests name none of these four. Digits and period fall back to 6 and 30, while the
    // issuer is taken from the site and the account from the username.
    EXPECT_EQ(config->digits, 6u);
    EXPECT_EQ(config->period, 30u);
    EXPECT_EQ(config->issuer, "example.com");
    EXPECT_EQ(config->account, "alice");
  }
  // The number of a TOTP time step is the time divided by the period, so a period of zero has no
  // meaning and is refused when the configuration is added.
  EXPECT_EQ(dispatch_line(storage, R"({"type":"AddTotpConfig","site":"example.com","username":"alice",)"
                                   R"("secret":"JBSWY3DPEHPK3PXP","period":0})"),
            R"({"type":"Error","message":"Failed to add TOTP config: Invalid TOTP period: 0"})");
}

TEST(Dispatcher, AddTotpConfigRefusesConfigurationsThatCanNeverGiveACode) {
  EnclaveStorage storage;
  ASSERT_TRUE(storage::hold_passphrase_data(storage, testing::sample_answers()));
  // Left open on purpose: the case supplies the remaining members and the loop adds the closing
  // brace.
  const std::string add = R"({"type":"AddTotpConfig","site":"example.com","username":"alice",)";
  struct Case {
    std::string members;
    std::string reply;
  };
  const std::string added = R"({"type":"TotpConfigAdded"})";
  // The first three secrets hold no Base32 symbol once white space and padding are set aside, so
  // they decode to nothing. The digit counts lie just outside 6 to 8 and at both ends of a 32-bit
  // unsigned number. Their replies use the raw-string delimiter j because the message itself
  // contains a closing parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {R"("secret":"")", R"({"type":"Error","message":"Invalid Base32 secret: empty secret"})"},
      {R"("secret":" \t ")", R"({"type":"Error","message":"Invalid Base32 secret: empty secret"})"},
      {R"("secret":"====")", R"({"type":"Error","message":"Invalid Base32 secret: empty secret"})"},
      {R"("secret":"JBSWY3DPEHPK3PXP","digits":0)",
       R"j({"type":"Error","message":"Failed to add TOTP config: Invalid TOTP digits: 0 (expected 6-8)"})j"},
      {R"("secret":"JBSWY3DPEHPK3PXP","digits":5)",
       R"j({"type":"Error","message":"Failed to add TOTP config: Invalid TOTP digits: 5 (expected 6-8)"})j"},
      {R"("secret":"JBSWY3DPEHPK3PXP","digits":9)",
       R"j({"type":"Error","message":"Failed to add TOTP config: Invalid TOTP digits: 9 (expected 6-8)"})j"},
      {R"("secret":"JBSWY3DPEHPK3PXP","digits":4294967295)",
       R"j({"type":"Error","message":"Failed to add TOTP config: Invalid TOTP digits: 4294967295 (expected 6-8)"})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch_line(storage, add + c.members + "}"), c.reply) << c.members;
    // A refusal must come before anything is stored. Since the cases share one account, a
    // configuration left by one of them would show up here at once.
    EXPECT_FALSE(storage::has_totp_config(storage, "example.com", "alice")) << c.members;
  }
  // The accepted counts, both limits included. Asking for a code as well shows that what the
  // addition lets through can really be used.
  for (const char* digits : {"6", "7", "8"}) {
    EXPECT_EQ(dispatch_line(storage, add + R"("secret":"JBSWY3DPEHPK3PXP","digits":)" + digits + "}"), added);
    EXPECT_TRUE(dispatch_line(storage, R"({"type":"GetTotpCode","site":"example.com","username":"alice"})")
                    .starts_with(R"({"type":"TotpCode","code":")"));
  }

  // The add refuses in the words a code request would have used on such a configuration.
  ASSERT_TRUE(storage::update_site_metadata(storage, "example.com", [](SiteMetadata& record) {
    // Written straight into the site's record, past the checks that AddTotpConfig makes, because a
    // configuration with nine digits cannot get there through a request. It belongs to "bob", so
    // the valid one stored for "alice" is not touched.
    record.totp_configs["bob"] = TotpConfig{SecretBytes{1, 2, 3}, TotpAlgorithm::SHA1, 9, 30, "example.com", "bob"};
  }));
  // The ending of this message, from "Invalid TOTP digits" on, has to match the reply for nine
  // digits in the table above. The words in front of it differ because another command reports it.
  EXPECT_EQ(dispatch_line(storage, R"({"type":"GetTotpCode","site":"example.com","username":"bob"})"),
            R"({"type":"Error","message":"Failed to generate TOTP code: Failed to generate TOTP: Invalid TOTP secret: )"
            R"j(Invalid TOTP digits: 9 (expected 6-8)"})j");
}

// A registration that names no version is one of version 0: the same credential, the same reply.
TEST(Dispatcher, APasskeyWithoutAVersionIsOfVersionZero) {
  EnclaveStorage scratch;
  // Cleared through a storage object of its own, before the one under test is created.
  ASSERT_TRUE(storage::clear_all(scratch));
  EnclaveStorage storage;
  ASSERT_TRUE(storage::hold_passphrase_data(storage, testing::sample_answers()));
  // The object stays open so that the same text can be finished with no version, with version 0 or
  // with version 1.
  const std::string request = R"({"type":"CreatePasskey",)" + kPasskeyRp + R"(,"user_handle":[1,2,3])";
  const std::string absent = dispatch_line(storage, request + "}");
  ASSERT_TRUE(absent.starts_with(R"({"type":"PasskeyCreated",)")) << absent;
  // Compares the whole line, credential id included. This works because the same answers and the
  // same request lead to the same credential; an id drawn at random would differ between the two
  // calls.
  EXPECT_EQ(dispatch_line(storage, request + R"(,"version":0})"), absent);
  // Shows that the version does affect the credential. Without this line the comparison above
  // would also hold if the member were ignored.
  EXPECT_NE(dispatch_line(storage, request + R"(,"version":1})"), absent);
}

TEST(Dispatcher, SetUpRefusesTemplatesWithoutTheirPlaceholdersAndStoresNothing) {
  EnclaveStorage storage;
  // Both templates lack their placeholder, and the reply names template1, so that one is checked
  // first.
  EXPECT_EQ(dispatch_line(storage, R"({"type":"Setup","data":{"isbn":"1","page1":1,"page2":2,"template1":"x",)"
                                   R"("template2":"y","default_username":"a","password_length":18}})"),
            R"({"type":"Error","message":"template1 must contain {username}"})");
  // With template1 in order the check reaches template2. Placeholders are matched by case, so
  // {SITE} does not count as {site}.
  EXPECT_EQ(dispatch_line(storage, R"({"type":"Setup","data":{"isbn":"1","page1":1,"page2":2,)"
                                   R"("template1":"{username}","template2":"{SITE}","default_username":"a",)"
                                   R"("password_length":18}})"),
            R"({"type":"Error","message":"template2 must contain {site}"})");
  // Neither refusal may leave answers behind, as storage that counted as configured would offer
  // keys derived from templates that were turned down.
  EXPECT_FALSE(storage::is_configured(storage));
}

}  // namespace
}  // namespace hollistern::enclave
