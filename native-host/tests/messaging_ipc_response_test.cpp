// Checks the host's reader of the bridge's replies: every kind in both forms, the leniency about form
// and absence, the exact texts (with a position where the JSON text itself is at fault), the tag
// lookup and field matchers, and the debug text that never shows a password or a code.
#include "messaging/ipc_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollistern::host {
namespace {

namespace r = ipc_response;

// The tags in the order of the alternatives of IpcResponse, as they are listed in every
// unknown-variant text. The first has index 0 and the last 18, which LooksUpTagsAndFieldsExactly
// pins, so a new kind has to be added here at its own place.
constexpr std::string_view kKnownTags =
    "`notification_shown`, `pong`, `error`, `password_generated`, `session_locked`, `session_unlocked`, "
    "`totp_required`, `site_usernames`, `site_metadata`, `totp_config_status`, `totp_code`, `sso_credentials`, "
    "`passkey_created`, `passkey_challenge_signed`, `passkeys_for_rp`, `active_passkey`, `active_passkey_set`, "
    "`authenticator_shown`, `signing_public_key`";

// The text without a position: the reader's cases append one, while the bare tag lookup is
// expected to give exactly this.
std::string unknown(std::string_view tag) {
  return "unknown variant `" + std::string(tag) + "`, expected one of " + std::string(kKnownTags);
}

// Dereferences the result unchecked, so it takes only text that is known to parse.
json::Value parsed(std::string_view text) { return *json::parse(text); }

struct Read {
  std::string text;
  IpcResponse expected;
};

// A refused text ends this helper and leaves the remaining cases unread, as there is no value to
// compare; a wrong value is only recorded and the loop goes on.
void expect_reads(const std::vector<Read>& cases) {
  for (const Read& c : cases) {
    auto read = read_ipc_response_json(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(IpcResponseReader, ReadsEveryKind) {
  // One row for each alternative, in the order of the variant. The first row also carries a
  // password and a username, which the expected value has no place for: the reader drops them.
  const std::vector<Read> cases = {
      {R"({"type":"notification_shown","session_id":"s","password":"pw","username":"u"})", r::NotificationShown{"s"}},
      {R"({"type":"pong","session_locked":false,"time_until_lock":null})", r::Pong{false, {}}},
      {R"({"type":"error","message":"unauthorized"})", r::Error{"unauthorized"}},
      {R"({"type":"password_generated","session_id":"s","password":"p","username":"u","signature":"ab"})",
       r::PasswordGenerated{"s", "p", "u", "ab"}},
      {R"({"type":"session_locked","session_id":"s","message":"m"})", r::SessionLocked{"s", "m"}},
      {R"({"type":"session_unlocked","session_id":"s"})", r::SessionUnlocked{"s"}},
      {R"({"type":"totp_required","session_id":"s","message":"m","time_since_last":12})",
       r::TotpRequired{"s", "m", 12}},
      {R"({"type":"site_usernames","usernames":["a","b"]})", r::SiteUsernames{{"a", "b"}, {}}},
      {R"({"type":"site_metadata","version":255,"no_special_chars":true,"signature":null})",
       r::SiteMetadata{255, true, {}}},
      {R"({"type":"totp_config_status","has_config":true})", r::TotpConfigStatus{true}},
      {R"({"type":"totp_code","code":"123456","signature":"cd"})", r::TotpCode{"123456", "cd"}},
      {R"({"type":"sso_credentials","username":"u","password":"p"})", r::SsoCredentials{"u", "p", {}}},
      {R"({"type":"passkey_created","credential_id":[1],"public_key":[],"attestation_object":[0,255]})",
       r::PasskeyCreated{{1}, {}, {0, 255}}},
      {R"({"type":"passkey_challenge_signed","credential_id":[1],"authenticator_data":[2],"signature":[3],"user_handle":[4]})",
       r::PasskeyChallengeSigned{{1}, {2}, {3}, {4}}},
      {R"({"type":"passkeys_for_rp","passkeys":[{"counter":1,"x":[null,true]},"odd",7],"active_credential_id":[5]})",
       r::PasskeysForRp{
           {parsed(R"({"counter":1,"x":[null,true]})"), json::Value::string("odd"), json::Value::unsigned_integer(7)},
           Bytes{5}}},
      {R"({"type":"active_passkey","credential_id":null})", r::ActivePasskey{}},
      {R"({"type":"active_passkey_set"})", r::ActivePasskeySet{}},
      {R"({"type":"authenticator_shown"})", r::AuthenticatorShown{}},
      {R"({"type":"signing_public_key","public_key":"MCow","signature":""})", r::SigningPublicKey{"MCow", ""}},
  };
  // Together with the loop below this proves the table complete: as many rows as alternatives, and
  // row i holding alternative i. A kind added to the variant fails here until it has its row.
  ASSERT_EQ(cases.size(), std::variant_size_v<IpcResponse>);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].expected.index(), i) << cases[i].text;
  expect_reads(cases);
}

TEST(IpcResponseReader, IsLenientAboutFormAndAbsence) {
  // 126 arrays inside the outer object make the 127 levels that are still accepted;
  // RefusesWithTheExactTexts takes one more.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // Absent and empty are kept apart: a time_until_lock of 0 and an empty credential_id come back
  // as present values, while null and a missing member both come back as absent. The array form
  // has no names to go by, so an absent optional has to be spelled null to keep its place.
  expect_reads({
      // The tag anywhere; blanks around the reply.
      {R"({"session_locked":true,"type":"pong"})", r::Pong{true, {}}},
      {" {\"message\":\"m\",\"type\":\"session_locked\",\"session_id\":\"s\"}\n\t", r::SessionLocked{"s", "m"}},
      // A missing or null signature is absent alike.
      {R"({"type":"totp_code","code":"1"})", r::TotpCode{"1", {}}},
      {R"({"type":"totp_code","code":"1","signature":null})", r::TotpCode{"1", {}}},
      // Unknown members, repeated and of any kind, in every variant.
      {R"({"type":"active_passkey_set","x":1,"x":{"a":[]},"type_":null})", r::ActivePasskeySet{}},
      {R"({"z":[1],"type":"authenticator_shown","z":"again"})", r::AuthenticatorShown{}},
      {R"({"type":"error","message":"m","Message":5,"message_":[]})", r::Error{"m"}},
      // Present zero, absent null, the largest value.
      {R"({"type":"pong","session_locked":false,"time_until_lock":0})", r::Pong{false, 0}},
      {R"({"type":"pong","session_locked":false})", r::Pong{false, {}}},
      {R"({"type":"pong","session_locked":false,"time_until_lock":18446744073709551615})",
       r::Pong{false, 18446744073709551615u}},
      {R"({"type":"active_passkey","credential_id":[]})", r::ActivePasskey{Bytes{}}},
      // The array form: the tag, then every field in order, optionals as null.
      {R"(["pong",true,null])", r::Pong{true, {}}},
      {R"(["authenticator_shown"])", r::AuthenticatorShown{}},
      {R"(["site_metadata",3,false,"sig"])", r::SiteMetadata{3, false, "sig"}},
      {R"(["notification_shown","s"])", r::NotificationShown{"s"}},
      // 127 levels, the outer object counting as the first.
      {R"({"type":"active_passkey_set","deep":)" + deep + "}", r::ActivePasskeySet{}},
  });
}

// An error that ends in " column " is matched as a prefix, any other as the whole message.
struct Refusal {
  std::string text;
  std::string error;
};

// Faults in the JSON text, in its outer form or in the tag are met while the text is being read
// and carry a position. Faults in the fields come after the tag is known and carry none. Within
// the fields the order of the text decides: a totp_code reply with a bad signature before a bad
// code is refused for the signature.
TEST(IpcResponseReader, RefusesWithTheExactTexts) {
  // 127 arrays and the outer object are 128 levels, one more than the reader takes, even though
  // the member that holds them is unknown and would be ignored.
  const std::string too_deep =
      R"({"type":"active_passkey_set","deep":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The column is that of the last character read: the tag in the first case closes at column 17,
  // eight characters of {"type": and nine of the quoted word. A missing tag is known only at the
  // closing bracket, hence column 37 for the capitalised key. In the array form the tag isn't
  // counted: "pong" with one value has length 1, and with three it has length 3. An integer one
  // above the u64 maximum is parsed as a floating point number, so it is refused for its type and
  // not for its value.
  const std::vector<Refusal> cases = {
      // The application's own five replies, and tags that differ only in case, with the position.
      {R"({"type":"success","message":"m"})", unknown("success") + " at line 1 column 17"},
      {R"({"type":"push_request_created","request_id":"r"})", unknown("push_request_created") + " at line 1 column 30"},
      {R"({"type":"push_approval_status","status":"s"})", unknown("push_approval_status") + " at line 1 column 30"},
      {R"({"type":"push_totp_code","code":"1"})", unknown("push_totp_code") + " at line 1 column 24"},
      {R"({"type":"passkeys","passkeys":[]})", unknown("passkeys") + " at line 1 column 18"},
      {R"({"type":"Pong","session_locked":true})", unknown("Pong") + " at line 1 column 14"},
      {R"({"Type":"pong","session_locked":true})", "missing field `type` at line 1 column 37"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected internally tagged enum IpcResponse at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"pong","session_locked":true} x)", "trailing characters at line 1 column "},
      {too_deep, "recursion limit exceeded at line 1 column "},
      // Field errors carry no position.
      {R"({"type":"pong"})", "missing field `session_locked`"},
      {R"({"type":"pong","session_locked":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"site_metadata","version":256,"no_special_chars":true})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"site_metadata","version":-1,"no_special_chars":true})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"site_metadata","version":1.0,"no_special_chars":true})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"type":"pong","session_locked":false,"time_until_lock":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"type":"pong","session_locked":false,"time_until_lock":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"type":"pong","session_locked":false,"time_until_lock":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"type":"active_passkey","credential_id":"AAE="})", "invalid type: string \"AAE=\", expected a sequence"},
      {R"({"type":"site_usernames","usernames":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"site_usernames","usernames":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"passkeys_for_rp","passkeys":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"error","message":"m","message":"m"})", "duplicate field `message`"},
      {R"({"type":"totp_code","signature":7,"code":1})", "invalid type: integer `7`, expected a string"},
      // The array form's lengths.
      {R"(["pong",true])", "invalid length 1, expected struct variant IpcResponse::Pong with 2 elements"},
      {R"(["pong",true,null,5])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["notification_shown"])",
       "invalid length 0, expected struct variant IpcResponse::NotificationShown with 1 element"},
      {R"(["notification_shown","s","t"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["authenticator_shown",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const Refusal& c : cases) {
    auto read = read_ipc_response_json(c.text);
    // Stops at the first text that is wrongly accepted, since there is no error to look at then.
    ASSERT_FALSE(read) << c.text;
    // Where no column is pinned, any position must follow.
    if (c.error.ends_with(" column ")) {
      // Only the wording is pinned here; the column that follows may be any.
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << c.text << ": " << read.error().message();
    } else {
      EXPECT_EQ(read.error().message(), c.error) << c.text;
    }
  }
}

TEST(IpcResponseReader, LooksUpTagsAndFieldsExactly) {
  // The lookup yields the index of the alternative in the variant, so the first and the last tag
  // together catch a list that has been shifted or cut.
  EXPECT_EQ(ipc_response_type_from_str("notification_shown").value(), 0u);
  EXPECT_EQ(ipc_response_type_from_str("signing_public_key").value(), 18u);
  // Neither letter case nor blanks are evened out: a capital or a trailing blank makes a tag
  // unknown.
  for (std::string_view tag : {"Pong", "pong ", "success", ""}) {
    auto r = ipc_response_type_from_str(tag);
    ASSERT_FALSE(r) << tag;
    EXPECT_EQ(r.error().message(), unknown(tag));
  }
  // The matcher gives the field's place in its struct, counted from 0 without the tag:
  // session_locked is 0 in Pong and time_until_lock is 1. The name "type" is therefore no field
  // and matches nothing.
  EXPECT_EQ(match_ipc_response_field<r::Pong>("time_until_lock"), 1u);
  EXPECT_EQ(match_ipc_response_field<r::Pong>("type"), std::nullopt);
  EXPECT_EQ(match_ipc_response_field<r::Pong>("Session_locked"), std::nullopt);
  EXPECT_EQ(match_ipc_response_field<r::PasskeyChallengeSigned>("user_handle"), 3u);
  EXPECT_EQ(match_ipc_response_field<r::NotificationShown>("session_id"), 0u);
  EXPECT_EQ(match_ipc_response_field<r::SessionUnlocked>("session_id"), 0u);
  // A notification_shown reply may carry a password, as in ReadsEveryKind, but it is no field of
  // this kind and so has no index.
  EXPECT_EQ(match_ipc_response_field<r::NotificationShown>("password"), std::nullopt);
}

// Optionals are shown as Some or None and a kind without fields as its bare name. Passwords and
// codes give way to a marker without quotes, which can't be mistaken for a string value;
// signatures stay visible.
TEST(IpcResponseDebugText, ShowsNamesAndFieldsButNoPasswordOrCode) {
  struct Case {
    IpcResponse reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {r::Pong{false, 300}, "Pong { session_locked: false, time_until_lock: Some(300) }"},
      {r::Pong{true, {}}, "Pong { session_locked: true, time_until_lock: None }"},
      {r::ActivePasskeySet{}, "ActivePasskeySet"},
      {r::AuthenticatorShown{}, "AuthenticatorShown"},
      {r::PasswordGenerated{"s", "S3CRET", "u", {}},
       "PasswordGenerated { session_id: \"s\", password: <redacted>, username: \"u\", signature: None }"},
      {r::SsoCredentials{"u\"q", "S3CRET", "ab"},
       "SsoCredentials { username: \"u\\\"q\", password: <redacted>, signature: Some(\"ab\") }"},
      {r::TotpCode{"S3CRET", {}}, "TotpCode { code: <redacted>, signature: None }"},
      {r::Error{"a\\b\nc\x01"}, "Error { message: \"a\\\\b\\nc\\u{1}\" }"},
      {r::SiteUsernames{{"a", "b"}, {}}, "SiteUsernames { usernames: [\"a\", \"b\"], signature: None }"},
      {r::SiteMetadata{7, true, "x"}, "SiteMetadata { version: 7, no_special_chars: true, signature: Some(\"x\") }"},
      {r::PasskeyCreated{{1, 2}, {}, {255}},
       "PasskeyCreated { credential_id: [1, 2], public_key: [], attestation_object: [255] }"},
      {r::ActivePasskey{Bytes{9}}, "ActivePasskey { credential_id: Some([9]) }"},
      {r::PasskeysForRp{{parsed(R"({"b":[1,-2,1.5],"a":null,"c":{"t":true,"s":"x"}})")}, {}},
       "PasskeysForRp { passkeys: [Object {\"a\": Null, \"b\": Array [Number(1), Number(-2), Number(1.5)], "
       "\"c\": Object {\"s\": String(\"x\"), \"t\": Bool(true)}}], active_credential_id: None }"},
  };
  for (const Case& c : cases) {
    const std::string text = fmt_ipc_response(c.reply);
    EXPECT_EQ(text, c.text);
    // Each password and code in the table is the same word, so one search covers every row, and it
    // still fails if somebody changes an expected text to show the secret.
    EXPECT_EQ(text.find("S3CRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace hollistern::host
