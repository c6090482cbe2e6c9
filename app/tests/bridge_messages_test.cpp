// Checks the bridge's messages on the application's side: every request kind reads from its JSON
// text, bad requests fail with the exact texts (and, where the text pins one, the position), and every
// reply kind writes its golden compact text.
#include "bridge/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollistern::app::bridge {
namespace {

namespace m = ipc_message;
namespace r = ipc_response;

// "`auth`, `password_request`, ..." in declaration order.
std::string every_tag() {
  // The list is built from the reader's own table, so the expected error text follows when a kind
  // is added. The spelling of the names is therefore not checked here but by the literal JSON in
  // ReadsEveryKind.
  std::string list;
  for (std::string_view tag : json::VariantTable<IpcMessage>::names) {
    // The separator goes in front of each name but the first, so the list has no trailing comma.
    if (!list.empty()) list += ", ";
    list += "`" + std::string(tag) + "`";
  }
  return list;
}

// A text to parse and the message it has to equal, shared by the test of the plain forms and the
// one of the lenient forms.
struct Read {
  std::string text;
  IpcMessage expected;
};

TEST(IpcMessageReader, ReadsEveryKind) {
  // Several rows sit on the edge of a range: expires_in is 2^64 - 1, the largest u64, and the
  // bytes 0 and 255 and the version 255 are the ends of u8. An empty user_id is accepted as an
  // empty list. The push request has one optional set to null and the last one left out, and both
  // read as no value.
  const std::vector<Read> cases = {
      {R"({"type":"auth","token":"ab01"})", m::Auth{"ab01"}},
      {R"({"type":"password_request","session_id":"s","site":"a.org","username":"u","url":"https://www.a.org/x"})",
       m::PasswordRequest{"s", "a.org", "u", "https://www.a.org/x"}},
      {R"({"type":"unlock_with_pin","session_id":"s","pin":"012345"})", m::UnlockWithPin{"s", "012345"}},
      {R"({"type":"totp_submitted","session_id":"s","totp_code":"123456","site":"a.org","username":"u"})",
       m::TotpSubmitted{"s", "123456", "a.org", "u"}},
      {R"({"type":"totp_established","session_id":"s","totp_code":"1","site":"a","username":"u","expires_in":18446744073709551615})",
       m::TotpEstablished{"s", "1", "a", "u", 18446744073709551615u}},
      {R"({"type":"show_password_generator","site":"a.org"})", m::ShowPasswordGenerator{"a.org"}},
      {R"({"type":"ping"})", m::Ping{}},
      {R"({"type":"get_site_usernames","site":"a.org"})", m::GetSiteUsernames{"a.org", {}}},
      {R"({"type":"get_site_metadata","site":"a.org","username":"u"})", m::GetSiteMetadata{"a.org", "u"}},
      {R"({"type":"trigger_local_push_request","site":"a","username":"u","ip_address":"127.0.0.1","user_agent":null})",
       m::TriggerLocalPushRequest{"a", "u", "127.0.0.1", {}, {}}},
      {R"({"type":"get_push_approval_status","request_id":"r1"})", m::GetPushApprovalStatus{"r1"}},
      {R"({"type":"get_push_totp_code","request_id":"r1"})", m::GetPushTotpCode{"r1"}},
      {R"({"type":"has_totp_config","site":"a","username":"u"})", m::HasTotpConfig{"a", "u"}},
      {R"({"type":"get_totp_code","site":"a","username":"u"})", m::GetTotpCode{"a", "u"}},
      {R"({"type":"sso_credentials_request","session_id":"s","provider_etld":"p.com","origin_etld":"o.com"})",
       m::SsoCredentialsRequest{"s", "p.com", "o.com"}},
      {R"({"type":"create_passkey","site":"a","rp_id":"a.org","user_id":[],"user_name":"u","user_display_name":"U","challenge":[0,255],"version":255})",
       m::CreatePasskey{"a", "a.org", {}, "u", "U", {0, 255}, 255}},
      {R"({"type":"sign_passkey_challenge","credential_id":[1],"rp_id":"a.org","client_data_hash":[2,3]})",
       m::SignPasskeyChallenge{{1}, "a.org", {2, 3}}},
      {R"({"type":"list_passkeys"})", m::ListPasskeys{}},
      {R"({"type":"get_passkeys_for_rp","rp_id":"a.org"})", m::GetPasskeysForRp{"a.org"}},
      {R"({"type":"remove_passkey","credential_id":[9,8]})", m::RemovePasskey{{9, 8}}},
      {R"({"type":"set_active_passkey_for_rp","rp_id":"a.org","credential_id":[7]})",
       m::SetActivePasskeyForRp{"a.org", {7}}},
      {R"({"type":"get_active_passkey_for_rp","rp_id":"a.org"})", m::GetActivePasskeyForRp{"a.org"}},
      {R"({"type":"show_authenticator","site":null})", m::ShowAuthenticator{}},
      {R"({"type":"get_signing_public_key"})", m::GetSigningPublicKey{}},
  };
  // A kind added to the variant fails here until it gets a row. Together with the index check
  // below, which ties row i to alternative i, this proves that each kind is covered exactly once.
  ASSERT_EQ(cases.size(), std::variant_size_v<IpcMessage>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].expected.index(), i) << "the table follows declaration order";
    auto read = parse_ipc_message(cases[i].text);
    // ASSERT stops the test before the result is dereferenced; an error result holds no message to
    // compare.
    ASSERT_TRUE(read) << cases[i].text << ": " << read.error().message();
    EXPECT_EQ(*read, cases[i].expected) << cases[i].text;
  }
}

TEST(IpcMessageReader, IsLenientAboutFormAndAbsence) {
  // 126 nested arrays plus the message object make 127 levels, the deepest text that is accepted.
  // RefusesBadJsonWithTheReadersTextAndAPosition takes one more array and gets the recursion
  // error, so the two tests fix the limit from both sides.
  const std::string deep_ignored = std::string(126, '[') + std::string(126, ']');
  // The last row shows that an unknown member is ignored even when its name is close to a known
  // one: "credential" with a string neither fills credential_id nor clashes with its type.
  const std::vector<Read> cases = {
      // Unknown members are ignored whatever they hold, in field-less kinds too.
      {R"({"type":"ping","extra":[1,{"a":null}]})", m::Ping{}},
      {R"({"x":1,"type":"get_signing_public_key","y":"z"})", m::GetSigningPublicKey{}},
      // The tag may come last; blanks around the message are fine, a line feed after it too.
      {"{\"site\":\"a.org\",\"username\":\"u\",\"type\":\"get_totp_code\"}\n", m::GetTotpCode{"a.org", "u"}},
      {" \t{\"type\" : \"ping\"}\r\n", m::Ping{}},
      // Absent and null optionals alike have no value.
      {R"({"type":"get_site_usernames","site":"a.org","url":null})", m::GetSiteUsernames{"a.org", {}}},
      {R"({"type":"password_request","session_id":"s","site":"a","username":"u"})",
       m::PasswordRequest{"s", "a", "u", {}}},
      {R"({"type":"create_passkey","site":"a","rp_id":"r","user_id":[1],"user_name":"u","challenge":[2],"user_display_name":null,"version":null})",
       m::CreatePasskey{"a", "r", {1}, "u", {}, {2}, {}}},
      {R"({"type":"create_passkey","site":"a","rp_id":"r","user_id":[1],"user_name":"u","challenge":[2]})",
       m::CreatePasskey{"a", "r", {1}, "u", {}, {2}, {}}},
      {R"({"type":"show_authenticator"})", m::ShowAuthenticator{}},
      // 127 levels, the message counting as the first.
      {R"({"type":"ping","deep":)" + deep_ignored + "}", m::Ping{}},
      {R"({"type":"remove_passkey","credential_id":[],"credential":"AAE="})", m::RemovePasskey{{}}},
  };
  for (const Read& c : cases) {
    auto read = parse_ipc_message(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// A text that has to fail and its error. RefusesWithTheExactTexts compares the whole message
// unless the entry ends in " column "; the bad JSON test gives the words in front of the position.
struct Refusal {
  std::string text;
  std::string error;
};

TEST(IpcMessageReader, RefusesWithTheExactTexts) {
  // The braces are a plain placeholder, filled in by the lambda below and not by a formatting
  // library. They stand ahead of the list of names, so the first match found is the right one.
  const std::string unknown = "unknown variant `{}`, expected one of " + every_tag();
  auto unknown_of = [&](std::string_view tag) {
    // Works on a copy, because the template is used again for the next tag.
    std::string out = unknown;
    out.replace(out.find("{}"), 2, tag);
    return out;
  };
  // "Invalid value" means the right kind of number out of range, as 256 or -1 for u8; "invalid
  // type" means another kind, as 1.0. 2^64 no longer fits an integer, is read as floating point
  // and is therefore a type error. With site 5 ahead of session_id null, site is reported because
  // it comes first in the text. When site and username are both missing, site is named, the
  // earlier in the declaration. The bogus tag is refused before the broken array behind it is
  // read.
  const std::vector<Refusal> cases = {
      // Field errors carry no position; the first offending member in text order decides.
      {R"({"type":"password_request","session_id":"s","site":null,"username":"u"})",
       "invalid type: null, expected a string"},
      {R"({"type":"password_request","session_id":"s","site":"a","site":"a","username":"u"})",
       "duplicate field `site`"},
      {R"({"type":"password_request","session_id":"s"})", "missing field `site`"},
      {R"({"type":"password_request","site":5,"session_id":null})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"remove_passkey","credential_id":"AAE="})", "invalid type: string \"AAE=\", expected a sequence"},
      {R"({"type":"remove_passkey","credential_id":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"remove_passkey","credential_id":[1,-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"remove_passkey","credential_id":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"type":"totp_established","session_id":"s","totp_code":"1","site":"a","username":"u","expires_in":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"totp_established","session_id":"s","totp_code":"1","site":"a","username":"u","expires_in":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"totp_established","session_id":"s","totp_code":"1","site":"a","username":"u","expires_in":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"type":"totp_established","session_id":"s","totp_code":"1","site":"a","username":"u","expires_in":"5"})",
       "invalid type: string \"5\", expected u64"},
      {R"({"type":"create_passkey","site":"a","rp_id":"r","user_id":[1],"user_name":"u","challenge":[2],"version":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"create_passkey","site":"a","rp_id":"r","user_id":[1],"user_name":"u","challenge":[2],"version":true})",
       "invalid type: boolean `true`, expected u8"},
      // Tag errors carry the position: at or just after the tag for a bad tag, just after the key of
      // a second "type", just after the closing brace for a missing one.
      {R"({"type":"Ping"})", unknown_of("Ping") + " at line 1 column 14"},
      {R"({"type":"ping "})", unknown_of("ping ") + " at line 1 column 15"},
      {R"({"type":"bogus","x":[})", unknown_of("bogus") + " at line 1 column 15"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"site":"a"})", "missing field `type` at line 1 column 12"},
      {"{\n\"site\":\"a\"\n}", "missing field `type` at line 3 column 1"},
      // Anything but an object, the array form included; a position follows.
      {R"(["ping"])", "invalid type: sequence, expected internally tagged enum IpcMessage at line 1 column "},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum IpcMessage at line 1 column "},
      {"null", "invalid type: null, expected internally tagged enum IpcMessage at line 1 column "},
      {"", "EOF while parsing a value at line 1 column "},
  };
  for (const Refusal& c : cases) {
    auto read = parse_ipc_message(c.text);
    ASSERT_FALSE(read) << c.text;
    // Where no column is pinned, any position must follow.
    if (c.error.ends_with(" column ")) {
      // The entry ends just before the number, so the comparison covers the text and the line but
      // leaves the column open.
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << c.text << ": " << read.error().message();
    } else {
      EXPECT_EQ(read.error().message(), c.error) << c.text;
    }
  }
}

TEST(IpcMessageReader, RefusesBadJsonWithTheReadersTextAndAPosition) {
  // 127 arrays and the message object make 128 levels, one more than the reader allows.
  const std::string too_deep = R"({"type":"ping","deep":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::vector<Refusal> cases = {
      {R"({"type":"ping"}{"type":"ping"})", "trailing characters"},
      {R"({"type":"ping"} x)", "trailing characters"},
      {too_deep, "recursion limit exceeded"},
      {R"({"x":[},"type":"ping"})", "expected value"},
      {R"({"type":"ping",})", "trailing comma"},
      {R"({"type":"ping","a":tru})", "expected ident"},
      {R"({"type":"ping")", "EOF while parsing an object"},
      {R"({"type":"ping","a":[1)", "EOF while parsing a list"},
      {R"({"type":"ping","a":"x)", "EOF while parsing a string"},
      {R"({"type" "ping"})", "expected `:`"},
      {R"({"type":"ping" "a":1})", "expected `,` or `}`"},
      {R"({"type":"ping","a":[1 2]})", "expected `,` or `]`"},
      {R"({"type":"ping",1:2})", "key must be a string"},
      {R"({"type":"ping","a":"\q"})", "invalid escape"},
      {"{\"type\":\"ping\",\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"type":"ping","a":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
      {R"({"type":"ping","a":"\ud800"})", "unexpected end of hex escape"},
      {"{\"type\":\"ping\",\"a\":\"\xff\"}", "invalid unicode code point"},
      {R"({"type":"ping","a":-})", "invalid number"},
      {R"({"type":"ping","a":1e999})", "number out of range"},
  };
  for (const Refusal& c : cases) {
    auto read = parse_ipc_message(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message().starts_with(c.error + " at line 1 column "))
        << c.text << ": " << read.error().message();
  }
}

// A reply and the exact text it has to be written as.
struct Golden {
  IpcResponse reply;
  std::string text;
};

TEST(IpcResponseWriter, WritesTheGoldenCompactTextOfEveryKind) {
  // The members are given in reverse alphabetical order on purpose: the expected text below has
  // them sorted, so a passkey passed through in its original order would fail.
  auto passkey = json::parse(
      R"({"version":1,"username":"ada","user_handle":[1],"rp_id":"a.org","last_used_at":20,"credential_id":[9],"created_at":10,"counter":3})");
  // The parsed value is dereferenced in the table below, so a failed parse has to end the test
  // here.
  ASSERT_TRUE(passkey);
  const std::string sorted_passkey =
      R"({"counter":3,"created_at":10,"credential_id":[9],"last_used_at":20,"rp_id":"a.org","user_handle":[1],"username":"ada","version":1})";
  // Optionals without a value are written in two ways. The signature of password_generated and the
  // last members of site_metadata and sso_credentials are left out; time_since_last,
  // time_until_lock, credential_id and active_credential_id appear as null. An empty string is a
  // value and is written, as in the last row. Byte strings become arrays of numbers, and kinds
  // without fields consist of the type alone. Slashes and non-ASCII letters are not escaped.
  const std::vector<Golden> cases = {
      {r::PasswordGenerated{"s", "p\"w", "u", {}},
       R"({"type":"password_generated","session_id":"s","password":"p\"w","username":"u"})"},
      {r::SessionLocked{"s", "Desktop app is locked. Please enter PIN."},
       R"({"type":"session_locked","session_id":"s","message":"Desktop app is locked. Please enter PIN."})"},
      {r::SessionUnlocked{"s"}, R"({"type":"session_unlocked","session_id":"s"})"},
      {r::TotpRequired{"s", "m", {}},
       R"({"type":"totp_required","session_id":"s","message":"m","time_since_last":null})"},
      {r::NotificationShown{"s", "pw", "u"},
       R"({"type":"notification_shown","session_id":"s","password":"pw","username":"u"})"},
      {r::Pong{false, {}}, R"({"type":"pong","session_locked":false,"time_until_lock":null})"},
      {r::Success{"ok"}, R"({"type":"success","message":"ok"})"},
      {r::Error{"unauthorized"}, R"({"type":"error","message":"unauthorized"})"},
      {r::SiteUsernames{{"ada", "bö/b"}, "ab"},
       R"({"type":"site_usernames","usernames":["ada","bö/b"],"signature":"ab"})"},
      {r::SiteMetadata{255, true, {}}, R"({"type":"site_metadata","version":255,"no_special_chars":true})"},
      {r::PushRequestCreated{"r"}, R"({"type":"push_request_created","request_id":"r"})"},
      {r::PushApprovalStatus{"approved"}, R"({"type":"push_approval_status","status":"approved"})"},
      {r::PushTotpCode{"123456"}, R"({"type":"push_totp_code","code":"123456"})"},
      {r::TotpConfigStatus{false}, R"({"type":"totp_config_status","has_config":false})"},
      {r::TotpCode{"123 456", "cd"}, R"({"type":"totp_code","code":"123 456","signature":"cd"})"},
      {r::SsoCredentials{"u", "p", {}}, R"({"type":"sso_credentials","username":"u","password":"p"})"},
      {r::PasskeyCreated{{1}, {}, {255, 0}},
       R"({"type":"passkey_created","credential_id":[1],"public_key":[],"attestation_object":[255,0]})"},
      {r::PasskeyChallengeSigned{{1}, {2}, {3}, {4}},
       R"({"type":"passkey_challenge_signed","credential_id":[1],"authenticator_data":[2],"signature":[3],"user_handle":[4]})"},
      {r::Passkeys{{*passkey}}, R"({"type":"passkeys","passkeys":[)" + sorted_passkey + "]}"},
      {r::PasskeysForRp{{*passkey, *passkey}, {}}, R"({"type":"passkeys_for_rp","passkeys":[)" + sorted_passkey + "," +
                                                       sorted_passkey + R"(],"active_credential_id":null})"},
      {r::ActivePasskeySet{}, R"({"type":"active_passkey_set"})"},
      {r::ActivePasskey{{}}, R"({"type":"active_passkey","credential_id":null})"},
      {r::AuthenticatorShown{}, R"({"type":"authenticator_shown"})"},
      {r::SigningPublicKey{"MCow", ""}, R"({"type":"signing_public_key","public_key":"MCow","signature":""})"},
  };
  // As for the requests, a new reply kind fails here until a golden text is added for it.
  ASSERT_EQ(cases.size(), std::variant_size_v<IpcResponse>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rows have to stay in declaration order; a row moved or repeated is reported here even when
    // its text is right.
    EXPECT_EQ(cases[i].reply.index(), i) << "the table follows declaration order";
    // Compared as text and not as parsed JSON, so member order, spacing and escaping are all part
    // of the check.
    EXPECT_EQ(write_ipc_response(cases[i].reply), cases[i].text);
  }
}

TEST(IpcResponseWriter, WritesPresentOptionalsAndEscapesAsJsonRequires) {
  // Counterpart to the empty optionals above. A time_since_last of 0 has to come out as 0 and not
  // as null, so presence decides and not the value. The pong that is locked and still has 300
  // seconds shows that the writer does not tie the two members together; leaving the time out for
  // a locked session is up to whoever builds the reply. An empty passkey list is written as [].
  const std::vector<Golden> cases = {
      {r::PasswordGenerated{"s", "pw", "u", std::string(128, 'a')},
       R"({"type":"password_generated","session_id":"s","password":"pw","username":"u","signature":")" +
           std::string(128, 'a') + "\"}"},
      {r::Pong{true, 300}, R"({"type":"pong","session_locked":true,"time_until_lock":300})"},
      {r::TotpRequired{"s", "m", 0}, R"({"type":"totp_required","session_id":"s","message":"m","time_since_last":0})"},
      {r::ActivePasskey{Bytes{1, 2}}, R"({"type":"active_passkey","credential_id":[1,2]})"},
      {r::PasskeysForRp{{}, Bytes{5}}, R"({"type":"passkeys_for_rp","passkeys":[],"active_credential_id":[5]})"},
      {r::Error{"a\"b\\c/d\b\f\n\r\t\x01\x1f é"},
       "{\"type\":\"error\",\"message\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f é\"}"},
  };
  for (const Golden& c : cases) EXPECT_EQ(write_ipc_response(c.reply), c.text);
}

}  // namespace
}  // namespace hollistern::app::bridge
