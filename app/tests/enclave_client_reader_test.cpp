// The reply reader against the daemon's reply lines: one table of lines, each with the reply it must
// give or the exact error text it must fail with.
#include "enclave_client/response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace hollistern::app {
namespace {

using namespace response;

// Every tag the reader accepts, in the order its unknown-variant error lists them.
constexpr std::string_view kAllTags[] = {
    "SetupSuccess",
    "Configured",
    "ClearSuccess",
    "Metadata",
    "MetadataSet",
    "Registry",
    "UsernameId",
    "SiteUsernames",
    "DeduplicationComplete",
    "UsernameRemoved",
    "RegistryRebuilt",
    "TotpConfigAdded",
    "TotpCode",
    "TotpAccounts",
    "TotpConfigRemoved",
    "TotpConfigParsed",
    "TotpValidation",
    "HasTotp",
    "PasskeyCreated",
    "SignatureGenerated",
    "PasskeysList",
    "PasskeyRemoved",
    "RpPasskeys",
    "VerificationFingerprint",
    "NoteResult",
    "NoteSet",
    "NoteDeleted",
    "VerificationImageStored",
    "VerificationImage",
    "NoVerificationImage",
    "VerificationImageDeleted",
    "VerificationImagePresent",
    "SyncState",
    "SyncDocuments",
    "SyncApplied",
    "SyncAuthTokenSet",
    "SyncAuthTokens",
    "SyncAuthTokensCleared",
    "IsLoaded",
    "IdentityVerified",
    "PassphraseDataResult",
    "KyberKeyRegistered",
    "SessionExpired",
    "SessionUnlocked",
    "SessionLocked",
    "StorageTierInfo",
    "PasswordV2",
    "PasswordCounter",
    "SsoAssociation",
    "SsoAssociationSet",
    "Error",
};

// Builds the error for a tag the reader does not know, without the position, which each row adds
// itself. For \"Bogus\" it starts: unknown variant `Bogus`, expected one of `SetupSuccess`,
// `Configured`. The text depends on the order of kAllTags, so a new reply kind must be entered
// there at the place where the reader lists it.
std::string unknown_reply(std::string_view name) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < std::size(kAllTags); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(kAllTags[i]) + "`";
  }
  return text;
}

// Names are matched with case, so `tpm2` is refused although `Tpm2` is listed. There is no
// position at the end, because this error arises while the members are read, after the tag stage.
constexpr const char* kTierUnknown = "unknown variant `tpm2`, expected one of `Tpm2`, `OsKeychain`, `SoftwareOnly`";
// The same rule for the algorithm inside an account entry: `sha1` is not `SHA1`. The error of the
// innermost value comes out unchanged, with no mention of the account or the list around it.
constexpr const char* kAlgorithmUnknown = "unknown variant `sha1`, expected one of `SHA1`, `SHA256`, `SHA512`";

// One row of the table. The alternative held by `expected` decides what the test demands: a reply
// means the line must be read, a string means it must be refused with that text. A daemon reply of
// kind Error is a reply like the others and belongs in an ok row; the strings are for lines the
// reader itself rejects.
struct Case {
  std::string line;
  std::variant<EnclaveResponse, std::string> expected;  // the reply, or the error text
};
// The parameter type turns any single reply struct into an EnclaveResponse, so a row can name the
// struct directly.
Case ok(std::string line, EnclaveResponse reply) { return {std::move(line), std::move(reply)}; }
// The error is the complete message, including the position where there is one; a fragment of it
// would not match.
Case bad(std::string line, std::string error) { return {std::move(line), std::move(error)}; }

// A TOTP account listing entry; `field` replaces one member's JSON text.
std::string account_json(std::string_view algorithm = "\"SHA1\"", std::string_view digits = "6",
                         std::string_view site_key = "site") {
  // The algorithm and digits arguments are pasted in as raw JSON, so a string must bring its own
  // quotes: \"\\\"SHA1\\\"\" gives a JSON string, \"1\" a number and \"{\\\"SHA512\\\":null}\" a
  // map. site_key is different: it replaces the member's name, inside quotes supplied here.
  // Passing \"Site\" leaves the entry without `site`, which the reader must report as missing
  // because names are matched with case.
  return "{\"" + std::string(site_key) +
         "\":\"github.com\",\"username\":\"alice\",\"issuer\":\"GitHub\","
         "\"account\":\"alice@example.com\",\"algorithm\":" +
         std::string(algorithm) + ",\"digits\":" + std::string(digits) + ",\"period\":30}";
}
// The record that account_json gives with its default arguments. The two must be changed together;
// only the algorithm can vary here, since rows with other odd values expect an error and need no
// record.
TotpAccount account(TotpAlgorithm algorithm = TotpAlgorithm::SHA1) {
  return {"github.com", "alice", "GitHub", "alice@example.com", algorithm, 6, 30};
}

// Every number differs from its neighbours where a mix-up could go unseen: version 1 and counter
// 7, creation time and last use 100 apart. The expected record in the RpPasskeys row is written by
// position and must be kept in step with this text.
constexpr const char* kPasskeyJson =
    "{\"credential_id\":[1,2],\"rp_id\":\"example.com\",\"user_handle\":[9],\"username\":\"alice\","
    "\"version\":1,\"counter\":7,\"created_at\":1700000000,\"last_used_at\":1700000100}";

// Sets just the two templates and leaves the rest at the struct's own defaults. The row whose data
// holds nothing but templates must equal this, which ties the reader's defaults for absent members
// to those of PassphraseData.
PassphraseData templates_only() {
  PassphraseData d;
  d.template1 = "a {username} {site}";
  d.template2 = "b {site}";
  return d;
}

std::vector<Case> cases() {
  // A fragment without braces, to be placed inside a data object either alone or between other
  // members. Its values must match templates_only(), which the expected records start from.
  const std::string templates = "\"template1\":\"a {username} {site}\",\"template2\":\"b {site}\"";
  // Expected from two different lines. One leaves out the optional members and adds totp_configs
  // and password_counters, which the reader drops; the other gives length_override as null. So an
  // absent member and a null one must both end up as nullopt.
  SiteMetadata plain_metadata{1, std::nullopt, std::nullopt, {0, 3}, {"alice", "bob"}};
  // The full object form, with the optional members that the row gives set on top of the
  // templates.
  PassphraseData daemon_data = templates_only();
  daemon_data.isbn = "9780141036144";
  // Page numbers are read as 16-bit values, at most 65535, so the row with page1 70000 is refused
  // rather than cut down to 70000 - 65536 = 4464.
  daemon_data.page1 = 12;
  daemon_data.page2 = 345;
  daemon_data.default_username = "alice";
  // Read as one byte: 20 fits, while the row with 256 is refused instead of wrapping to 0.
  daemon_data.password_length = 20;
  // The array form may stop early: five elements are enough, and the other four of the nine keep
  // their defaults. The templates, at positions 3 and 4 counted from 0, have none. That explains
  // why both [] and [\"978\",1] report length 3: the missing leading elements are filled with
  // defaults, and the first one that cannot be filled is template1 at position 3. Ten elements are
  // refused as too long.
  PassphraseData short_array = templates_only();
  short_array.isbn = "978";
  short_array.page1 = 1;
  short_array.page2 = 2;

  // In array form the tag comes first and is not counted, so [\"TotpCode\"] has length 0. Too few
  // elements name the struct; too many say \"in sequence\". An optional member may be left out of
  // an object, but its place in a reply's array must be filled, if only with null:
  // [\"UsernameRemoved\",null] is read and [\"UsernameRemoved\"] is refused. A known member may
  // not appear twice, even with equal values or a null first; unknown ones may repeat. Integers
  // out of range are an invalid value, while 2.0 is an invalid type although it is whole.
  return {
      // ---- The tag stage: errors carry the position where reading stopped.
      bad("\"x\"", "invalid type: string \"x\", expected internally tagged enum EnclaveResponse at line 1 column 3"),
      bad("5", "invalid type: integer `5`, expected internally tagged enum EnclaveResponse at line 1 column 1"),
      bad("{}", "missing field `type` at line 1 column 2"),
      bad("[]", "missing field `type` at line 1 column 2"),
      bad("{\"Type\":\"SetupSuccess\"}", "missing field `type` at line 1 column 23"),
      bad("{\"type\":\"setupsuccess\"}", unknown_reply("setupsuccess") + " at line 1 column 22"),
      bad("{\n\"type\":\"Bogus\"}", unknown_reply("Bogus") + " at line 2 column 14"),
      bad("[\"Bogus\",1]", unknown_reply("Bogus") + " at line 1 column 8"),
      bad("{\"type\":\"SessionExpired\",\"type\":\"SessionExpired\"}", "duplicate field `type` at line 1 column 31"),
      bad("{\"type\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 9"),
      bad("{\"type\":[\"SetupSuccess\"]}", "invalid type: sequence, expected variant identifier at line 1 column 8"),
      bad("{\"type\":\"SessionExpired\"} {\"type\":\"SessionExpired\"}", "trailing characters at line 1 column 27"),
      bad("", "EOF while parsing a value at line 1 column 0"),

      // ---- Unit kinds: extra members ignored, extra elements refused.
      ok("{\"type\":\"SessionExpired\"}\n", SessionExpired{}),
      ok("{\"type\":\"SessionExpired\"}  \r\n", SessionExpired{}),
      ok("{\"type\":\"MetadataSet\",\"extra\":{\"a\":[1,2]},\"extra\":5}", MetadataSet{}),
      ok("[\"MetadataSet\"]", MetadataSet{}),
      bad("[\"MetadataSet\",1]", "invalid length 1, expected 0 elements in sequence"),
      ok("{\"type\":\"SessionLocked\"}", SessionLocked{}),
      ok("{\"type\":\"NoVerificationImage\"}", NoVerificationImage{}),

      // ---- Members by name or by position.
      ok("{\"code\":\"123456\",\"type\":\"TotpCode\"}", TotpCode{"123456"}),
      ok("[\"TotpCode\",\"123456\"]", TotpCode{"123456"}),
      ok("{\"type\":\"TotpCode\",\"code\":\"1\",\"note\":{\"x\":[null]},\"note\":1}", TotpCode{"1"}),
      bad("{\"type\":\"TotpCode\"}", "missing field `code`"),
      bad("{\"type\":\"TotpCode\",\"code\":null}", "invalid type: null, expected a string"),
      bad("{\"type\":\"TotpCode\",\"code\":\"1\",\"code\":\"1\"}", "duplicate field `code`"),
      bad("[\"TotpCode\"]", "invalid length 0, expected struct variant EnclaveResponse::TotpCode with 1 element"),
      bad("[\"TotpCode\",\"1\",\"2\"]", "invalid length 2, expected 1 element in sequence"),
      ok("[\"SyncState\",\"node-a\",7]", SyncState{"node-a", 7}),
      ok("{\"type\":\"SyncState\",\"last_hlc\":7,\"node_id\":\"node-a\"}", SyncState{"node-a", 7}),

      // ---- Set-up, session and status replies.
      ok("{\"type\":\"Configured\",\"is_configured\":true}", Configured{true}),
      bad("{\"type\":\"Configured\",\"is_configured\":1}", "invalid type: integer `1`, expected a boolean"),
      bad("[\"IsLoaded\",true,false]", "invalid length 2, expected 1 element in sequence"),
      ok("{\"type\":\"IdentityVerified\",\"matches\":false}", IdentityVerified{false}),
      ok("{\"type\":\"SessionUnlocked\",\"tier\":\"SoftwareOnly\"}", SessionUnlocked{StorageTier::SoftwareOnly}),
      ok("{\"type\":\"SessionUnlocked\",\"tier\":{\"SoftwareOnly\":null}}", SessionUnlocked{StorageTier::SoftwareOnly}),
      ok("{\"type\":\"SessionUnlocked\",\"tier\":{\"Tpm2\":{}}}", SessionUnlocked{StorageTier::Tpm2}),
      bad("{\"type\":\"SessionUnlocked\",\"tier\":{\"Tpm2\":null,\"OsKeychain\":null}}",
          "invalid value: map, expected map with a single key"),
      bad("{\"type\":\"SessionUnlocked\",\"tier\":{}}", "invalid value: map, expected map with a single key"),
      bad("{\"type\":\"SessionUnlocked\",\"tier\":\"tpm2\"}", kTierUnknown),
      bad("{\"type\":\"SessionUnlocked\",\"tier\":0}", "invalid type: integer `0`, expected string or map"),
      bad("{\"type\":\"SessionUnlocked\",\"tier\":{\"Tpm2\":1}}", "invalid type: integer `1`, expected unit"),
      bad("[\"StorageTierInfo\",\"Tpm2\"]",
          "invalid length 1, expected struct variant EnclaveResponse::StorageTierInfo with 2 elements"),
      ok("{\"type\":\"StorageTierInfo\",\"description\":\"sealed\",\"tier\":\"OsKeychain\"}",
         StorageTierInfo{StorageTier::OsKeychain, "sealed"}),
      ok("{\"type\":\"KyberKeyRegistered\",\"kem_ct\":[]}", KyberKeyRegistered{}),
      bad("{\"type\":\"KyberKeyRegistered\",\"kem_ct\":\"abc\"}", "invalid type: string \"abc\", expected a sequence"),
      ok("{\"type\":\"Error\",\"message\":\"Session expired\",\"code\":7}", response::Error{"Session expired"}),
      ok("{\"type\":\"Error\",\"message\":\"\"}", response::Error{""}),
      bad("{\"type\":\"Error\"}", "missing field `message`"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":null}", "invalid type: null, expected struct PassphraseData"),

      // ---- PassphraseData: defaults, widths and the array form.
      ok("{\"type\":\"PassphraseDataResult\",\"data\":{\"isbn\":\"9780141036144\",\"page1\":12,\"page2\":345," +
             templates + ",\"default_username\":\"alice\",\"password_length\":20}}",
         PassphraseDataResult{daemon_data}),
      ok("{\"type\":\"PassphraseDataResult\",\"data\":{" + templates + "}}", PassphraseDataResult{templates_only()}),
      ok("{\"type\":\"PassphraseDataResult\",\"data\":[\"978\",1,2,\"a {username} {site}\",\"b {site}\"]}",
         PassphraseDataResult{short_array}),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":[\"978\",1,2,\"a\",\"b\",\"\",18,null,null,null]}",
          "invalid length 10, expected 9 elements in sequence"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":[]}",
          "invalid length 3, expected struct PassphraseData with 9 elements"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":[\"978\",1]}",
          "invalid length 3, expected struct PassphraseData with 9 elements"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":{}}", "missing field `template1`"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":{\"template1\":\"a\"}}", "missing field `template2`"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":{" + templates + ",\"page1\":70000}}",
          "invalid value: integer `70000`, expected u16"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":{" + templates + ",\"password_length\":256}}",
          "invalid value: integer `256`, expected u8"),
      bad("{\"type\":\"PassphraseDataResult\",\"data\":{" + templates +
              ",\"author_first\":null,\"author_first\":\"x\"}}",
          "duplicate field `author_first`"),

      // ---- Site data and verification image replies.
      ok("{\"type\":\"Metadata\",\"metadata\":{\"flags\":1,\"username_ids\":[0,3],\"usernames\":[\"alice\",\"bob\"],"
         "\"totp_configs\":{\"alice\":{\"secret\":[1]}},\"password_counters\":{\"alice\":2}}}",
         Metadata{plain_metadata}),
      ok("{\"type\":\"Metadata\",\"metadata\":{\"flags\":1,\"length_override\":null,\"username_ids\":[0,3],"
         "\"usernames\":[\"alice\",\"bob\"]}}",
         Metadata{plain_metadata}),
      ok("{\"type\":\"Metadata\",\"metadata\":[1,16,\"!#\",[0,3],[\"alice\",\"bob\"]]}",
         Metadata{{1, 16, "!#", {0, 3}, {"alice", "bob"}}}),
      bad("{\"type\":\"Metadata\",\"metadata\":{\"username_ids\":[],\"usernames\":[]}}", "missing field `flags`"),
      bad("{\"type\":\"Metadata\",\"metadata\":null}", "invalid type: null, expected struct SiteMetadata"),
      bad("{\"type\":\"Metadata\",\"metadata\":\"x\"}", "invalid type: string \"x\", expected struct SiteMetadata"),
      bad("{\"type\":\"Metadata\",\"metadata\":[]}", "invalid length 0, expected struct SiteMetadata with 5 elements"),
      bad("{\"type\":\"Metadata\",\"metadata\":[1]}", "invalid length 3, expected struct SiteMetadata with 5 elements"),
      ok("{\"type\":\"UsernameRemoved\"}", UsernameRemoved{}),
      ok("{\"type\":\"UsernameRemoved\",\"username\":null}", UsernameRemoved{}),
      ok("[\"UsernameRemoved\",null]", UsernameRemoved{}),
      ok("{\"type\":\"UsernameRemoved\",\"username\":\"bob\"}", UsernameRemoved{"bob"}),
      bad("[\"UsernameRemoved\"]",
          "invalid length 0, expected struct variant EnclaveResponse::UsernameRemoved with 1 element"),
      ok("[\"RegistryRebuilt\",1,2]", RegistryRebuilt{1, 2}),
      bad("[\"RegistryRebuilt\",3]",
          "invalid length 1, expected struct variant EnclaveResponse::RegistryRebuilt with 2 elements"),
      bad("[\"RegistryRebuilt\",1,2,3]", "invalid length 3, expected 2 elements in sequence"),
      bad("{\"type\":\"DeduplicationComplete\"}", "missing field `duplicates_removed`"),
      bad("{\"type\":\"DeduplicationComplete\",\"duplicates_removed\":1}", "missing field `unique_usernames`"),
      ok("{\"type\":\"RegistryRebuilt\",\"usernames_added\":0,\"total_usernames\":18446744073709551615}",
         RegistryRebuilt{0, std::numeric_limits<std::uint64_t>::max()}),
      bad("{\"type\":\"RegistryRebuilt\",\"usernames_added\":0,\"total_usernames\":-1}",
          "invalid value: integer `-1`, expected usize"),
      bad("{\"type\":\"RegistryRebuilt\",\"usernames_added\":0,\"total_usernames\":2.0}",
          "invalid type: floating point `2.0`, expected usize"),
      ok("{\"type\":\"UsernameId\",\"id\":255}", UsernameId{255}),
      bad("{\"type\":\"UsernameId\",\"id\":256}", "invalid value: integer `256`, expected u8"),
      bad("{\"type\":\"UsernameId\",\"id\":-1}", "invalid value: integer `-1`, expected u8"),
      bad("{\"type\":\"UsernameId\",\"id\":1.5}", "invalid type: floating point `1.5`, expected u8"),
      bad("{\"type\":\"UsernameId\",\"id\":\"1\"}", "invalid type: string \"1\", expected u8"),
      ok("{\"type\":\"NoteResult\"}", NoteResult{}),
      ok("{\"type\":\"NoteResult\",\"note\":null}", NoteResult{}),
      bad("{\"type\":\"NoteResult\",\"note\":\"a\",\"note\":\"a\"}", "duplicate field `note`"),
      bad("{\"type\":\"NoteResult\",\"note\":5}", "invalid type: integer `5`, expected a string"),
      bad("{\"type\":\"VerificationImagePresent\",\"Has_image\":true}", "missing field `has_image`"),
      bad("{\"type\":\"VerificationImagePresent\",\"has_image\":1}", "invalid type: integer `1`, expected a boolean"),
      bad("{\"type\":\"VerificationImagePresent\",\"has_image\":null}", "invalid type: null, expected a boolean"),
      ok("{\"type\":\"VerificationImage\",\"image_data\":[]}", VerificationImage{}),
      ok("{\"type\":\"VerificationImage\",\"image_data\":[0,255]}", VerificationImage{{0, 255}}),
      bad("{\"type\":\"VerificationImage\",\"image_data\":[1,256]}", "invalid value: integer `256`, expected u8"),
      bad("{\"type\":\"VerificationImage\",\"image_data\":\"iVBO\"}",
          "invalid type: string \"iVBO\", expected a sequence"),
      ok("{\"type\":\"Registry\",\"registry\":{\"usernames\":[[1,\"first\"],[1,\"second\"],[3,\"c\"]]}}",
         Registry{{{1, "second"}, {3, "c"}}}),
      bad("{\"type\":\"Registry\",\"registry\":{\"usernames\":[[3]]}}", "invalid length 1, expected a tuple of size 2"),
      bad("{\"type\":\"Registry\",\"registry\":{\"usernames\":[[3,\"a\",\"b\"]]}}",
          "invalid length 3, expected 2 elements in sequence"),
      bad("{\"type\":\"Registry\",\"registry\":{\"usernames\":[[300,\"a\"]]}}",
          "invalid value: integer `300`, expected u8"),
      bad("{\"type\":\"Registry\",\"registry\":{\"usernames\":[\"a\"]}}",
          "invalid type: string \"a\", expected a tuple of size 2"),
      bad("{\"type\":\"Registry\",\"registry\":{}}", "missing field `usernames`"),
      bad("{\"type\":\"Registry\",\"registry\":[]}", "invalid length 0, expected struct Helper with 1 element"),
      ok("{\"type\":\"SiteUsernames\",\"usernames\":[]}", SiteUsernames{}),
      bad("{\"type\":\"SiteUsernames\",\"usernames\":[\"a\",null]}", "invalid type: null, expected a string"),
      ok("{\"type\":\"SsoAssociation\",\"provider\":\"google.com\"}", SsoAssociation{"google.com"}),

      // ---- Password, passkey and sync replies.
      ok("{\"type\":\"PasswordCounter\",\"counter\":4294967295}", PasswordCounter{4294967295U}),
      bad("{\"type\":\"PasswordCounter\",\"counter\":4294967296}", "invalid value: integer `4294967296`, expected u32"),
      bad("{\"type\":\"PasswordCounter\",\"counter\":-1}", "invalid value: integer `-1`, expected u32"),
      bad("{\"type\":\"PasswordCounter\",\"counter\":7.0}", "invalid type: floating point `7.0`, expected u32"),
      ok("{\"type\":\"SyncAuthTokens\"}", SyncAuthTokens{}),
      ok("{\"type\":\"SyncAuthTokens\",\"access_token\":null,\"credential_id\":\"cred\"}",
         SyncAuthTokens{std::nullopt, "cred"}),
      bad("[\"SyncAuthTokens\",null]",
          "invalid length 1, expected struct variant EnclaveResponse::SyncAuthTokens with 2 elements"),
      ok("{\"type\":\"SignatureGenerated\",\"signature\":[48,69],\"authenticator_data\":[1],\"counter\":2}",
         SignatureGenerated{{48, 69}, {1}, 2}),
      bad("{\"type\":\"SignatureGenerated\",\"signature\":\"MEU=\",\"authenticator_data\":[],\"counter\":2}",
          "invalid type: string \"MEU=\", expected a sequence"),
      bad("{\"type\":\"SignatureGenerated\",\"signature\":[-1],\"authenticator_data\":[],\"counter\":2}",
          "invalid value: integer `-1`, expected u8"),
      bad("[\"SignatureGenerated\",[1],[2]]",
          "invalid length 2, expected struct variant EnclaveResponse::SignatureGenerated with 3 elements"),
      ok("[\"PasskeyCreated\",[1],[2],[3],[4]]", PasskeyCreated{{1}, {2}, {3}, {4}}),
      ok("{\"type\":\"PasskeysList\",\"passkeys\":[1,{\"odd\":true},\"x\",null]}",
         PasskeysList{{json::Value::unsigned_integer(1), json::Value::object({{"odd", json::Value::boolean(true)}}),
                       json::Value::string("x"), json::Value()}}),
      ok("{\"type\":\"RpPasskeys\",\"passkeys\":[" + std::string(kPasskeyJson) + "]}",
         RpPasskeys{{{{1, 2}, "example.com", {9}, "alice", 1, 7, 1700000000, 1700000100}}}),
      bad("{\"type\":\"RpPasskeys\",\"passkeys\":[{\"credential_id\":[1],\"rp_id\":\"r\",\"user_handle\":[],"
          "\"username\":\"u\",\"version\":1,\"created_at\":0,\"last_used_at\":0}]}",
          "missing field `counter`"),
      bad("{\"type\":\"RpPasskeys\",\"passkeys\":[{\"credential_id\":\"AQI=\"}]}",
          "invalid type: string \"AQI=\", expected a sequence"),
      bad("{\"type\":\"SyncApplied\",\"applied\":1}", "missing field `skipped`"),
      ok("{\"type\":\"SyncDocuments\",\"documents\":[]}", SyncDocuments{}),
      ok("{\"type\":\"SyncDocuments\",\"documents\":[{\"doc_uuid\":\"u\",\"encrypted_data\":[1],\"hlc_timestamp\":5,"
         "\"node_id\":\"n\",\"version\":1,\"deleted\":true},[\"v\",[],6,\"m\",1,false]]}",
         SyncDocuments{{{"u", {1}, 5, "n", 1, true}, {"v", {}, 6, "m", 1, false}}}),
      bad("{\"type\":\"SyncDocuments\",\"documents\":[{\"doc_uuid\":\"u\",\"encrypted_data\":[1],\"hlc_timestamp\":5,"
          "\"node_id\":\"n\",\"version\":1}]}",
          "missing field `deleted`"),
      bad("{\"type\":\"SyncDocuments\",\"documents\":[[\"v\",[],6]]}",
          "invalid length 3, expected struct SyncDocument with 6 elements"),

      // ---- TOTP records.
      ok("{\"type\":\"TotpAccounts\",\"accounts\":[]}", TotpAccounts{}),
      ok("{\"type\":\"TotpAccounts\",\"accounts\":[" + account_json() + "," + account_json("{\"SHA512\":null}") + "," +
             account_json("{\"SHA512\":{}}") + "]}",
         TotpAccounts{{account(), account(TotpAlgorithm::SHA512), account(TotpAlgorithm::SHA512)}}),
      bad("{\"type\":\"TotpAccounts\"}", "missing field `accounts`"),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":[],\"accounts\":[]}", "duplicate field `accounts`"),
      bad("[\"TotpAccounts\"]",
          "invalid length 0, expected struct variant EnclaveResponse::TotpAccounts with 1 element"),
      bad("[\"TotpAccounts\",[],[]]", "invalid length 2, expected 1 element in sequence"),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":{}}", "invalid type: map, expected a sequence"),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":[" + account_json("\"sha1\"") + "]}", kAlgorithmUnknown),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":[" + account_json("1") + "]}",
          "invalid type: integer `1`, expected string or map"),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":[" + account_json("\"SHA1\"", "-6") + "]}",
          "invalid value: integer `-6`, expected u32"),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":[" + account_json("\"SHA1\"", "6.0") + "]}",
          "invalid type: floating point `6.0`, expected u32"),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":[" + account_json("\"SHA1\"", "6", "Site") + "]}",
          "missing field `site`"),
      bad("{\"type\":\"TotpAccounts\",\"accounts\":[[\"s\",\"u\",\"i\",\"a\",\"SHA1\",6]]}",
          "invalid length 6, expected struct TotpAccount with 7 elements"),
      ok("{\"type\":\"TotpConfigParsed\",\"config\":{\"secret\":[72,105],\"algorithm\":\"SHA256\",\"digits\":8,"
         "\"period\":60,\"issuer\":\"I\",\"account\":\"A\"}}",
         TotpConfigParsed{{{72, 105}, TotpAlgorithm::SHA256, 8, 60, "I", "A"}}),
      bad("{\"type\":\"TotpConfigParsed\",\"config\":{\"secret\":[256],\"algorithm\":\"SHA256\",\"digits\":8,"
          "\"period\":60,\"issuer\":\"I\",\"account\":\"A\"}}",
          "invalid value: integer `256`, expected u8"),
      bad("[\"TotpConfigParsed\"]",
          "invalid length 0, expected struct variant EnclaveResponse::TotpConfigParsed with 1 element"),
      bad("{\"type\":\"TotpConfigParsed\",\"config\":5}", "invalid type: integer `5`, expected struct TotpConfig"),
  };
}

// Each row is judged separately with non-fatal checks, so one run reports all the rows that
// differ. That helps when a change to the reader's wording touches many of them at once.
TEST(EnclaveResponseReader, ReadsEachLineToItsReplyOrExactError) {
  // The vector is a temporary, but the range-based for keeps it alive until the loop ends, so `c`
  // stays valid.
  for (const Case& c : cases()) {
    // Puts the line itself into each failure message; the rows have no other name.
    SCOPED_TRACE(c.line);
    auto r = parse_enclave_response(c.line);
    // The outer variant is asked first, which gives four outcomes: wanted and read, wanted but
    // refused, unwanted but read, and refused with a text to compare. An Error reply from the
    // daemon goes the first way.
    if (const auto* want = std::get_if<EnclaveResponse>(&c.expected)) {
      if (!r) {
        ADD_FAILURE() << "failed: " << r.error().message();
        // Without this the comparisons below would dereference a result that holds an error.
        continue;
      }
      // Names the two kinds when they differ, which the plain true or false of the next check
      // cannot show.
      EXPECT_EQ(response_name(*r), response_name(*want));
      // Compares kind and members together. When this alone fails, the kind was right and some
      // member, such as a default or an optional, was not.
      EXPECT_TRUE(*r == *want);
    } else if (r) {
      // The line should have been refused. Naming the kind it was read as shows which reader was
      // too lenient.
      ADD_FAILURE() << "read as " << response_name(*r);
    } else {
      // Compared in full, so wording, quotes, singular or plural \"element\" and any position must
      // all agree. A tag-stage error that lost its position would fail here, and so would a member
      // error that gained one.
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected));
    }
  }
}

}  // namespace
}  // namespace hollistern::app
