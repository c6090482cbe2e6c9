// Reading the extension's requests, with the exact texts of every refusal, and the two log renderings
// that must never show a secret.
#include "messaging/request.h"

#include <gtest/gtest.h>

#include <regex>

namespace hollistern::host {
namespace {

// " at line {} column {}" for a refusal of the text; nothing after a refusal of a field.
const std::regex kPosition(".* at line [0-9]+ column [0-9]+$");

// The last member says whether the message must end in a position. It is checked both ways: a
// position where none belongs fails the case too.
struct Refusal {
  std::string body;
  std::string error;  // the text before any position
  bool positioned;
};

// Built from kActionNames, so the expected text follows that table in content and order. Only the
// names after the first are preceded by a comma.
std::string all_actions() {
  std::string list;
  for (std::string_view name : kActionNames) list += (list.empty() ? "`" : ", `") + std::string(name) + "`";
  return "one of " + list;
}

// Opens and closes the given number of arrays, so 2 gives [[]]. Put inside a request object, the
// total depth is one more.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Faults of the JSON text, of its outer form or of the action carry a position. Once the action is
// known, the faults of its fields carry none.
TEST(ReadRequest, RefusalsCarryTheirExactTexts) {
  // The lengths in the array cases leave out the action: ["remove_session","a","b"] has length 2.
  // Strings are not converted to numbers or back, so a pin sent as a number is refused and an
  // index sent as "5" too. The last two bodies nest 127 arrays in the object, 128 levels in all,
  // and are refused even where the deep member is one the action doesn't know.
  const Refusal cases[] = {
      {R"({"session_id":"a"})", "missing field `action`", true},
      {"[]", "missing field `action`", true},
      {R"({"action":"purge_all","action":"purge_all"})", "duplicate field `action`", true},
      {R"({"action":"Purge_all"})", "unknown variant `Purge_all`, expected " + all_actions(), true},
      // The first action key decides, before the rest of the object is read.
      {R"({"action":"nope","action":"purge_all"})", "unknown variant `nope`, expected " + all_actions(), true},
      {R"({"action":"nope", oops})", "unknown variant `nope`, expected " + all_actions(), true},
      {R"({"action":5})", "invalid type: integer `5`, expected variant identifier", true},
      {R"({"action":null})", "invalid type: unit value, expected variant identifier", true},
      {R"("purge_all")", "invalid type: string \"purge_all\", expected internally tagged enum Request", true},
      {"42", "invalid type: integer `42`, expected internally tagged enum Request", true},
      {"null", "invalid type: unit value, expected internally tagged enum Request", true},
      {"", "EOF while parsing a value", true},
      {" \t\n", "EOF while parsing a value", true},
      {"x", "expected value", true},
      {R"({"action":"purge_all"} {})", "trailing characters", true},
      {R"({"action":"remove_session"})", "missing field `session_id`", false},
      {R"({"action":"remove_session","session_id":"a","session_id":"b"})", "duplicate field `session_id`", false},
      {R"({"action":"create_passkey","site":"s","rp_id":"r","user_id":"u","user_name":"n","challenge":"c"})",
       "missing field `version`", false},
      {R"({"action":"establish_session","isbn":"i","page1":65536,"page2":1})",
       "invalid value: integer `65536`, expected u16", false},
      {R"({"action":"mark_site_dirty","index":-1})", "invalid value: integer `-1`, expected u64", false},
      {R"({"action":"mark_site_dirty","index":1.0})", "invalid type: floating point `1.0`, expected u64", false},
      {R"({"action":"mark_site_dirty","index":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64", false},
      {R"({"action":"mark_site_dirty","index":"5"})", "invalid type: string \"5\", expected u64", false},
      {R"({"action":"unlock_session","pin":123456})", "invalid type: integer `123456`, expected a string", false},
      {R"({"action":"unlock_session","pin":null})", "invalid type: unit value, expected a string", false},
      {R"({"action":"unlock_session","pin":true})", "invalid type: boolean `true`, expected a string", false},
      {R"({"action":"unlock_session","pin":{}})", "invalid type: map, expected a string", false},
      {R"({"action":"unlock_session","pin":[]})", "invalid type: sequence, expected a string", false},
      {R"({"action":"create_passkey","site":"s","rp_id":"r","user_id":"u","user_name":"n","challenge":"c",)"
       R"("version":256})",
       "invalid value: integer `256`, expected u8", false},
      {R"({"action":"generate_password_ipc","site":"s","username":"u","length":4294967296})",
       "invalid value: integer `4294967296`, expected u32", false},
      {R"(["remove_session","a","b"])", "invalid length 2, expected 1 element in sequence", false},
      {R"(["purge_all",1])", "invalid length 1, expected 0 elements in sequence", false},
      {R"(["get_session","a"])", "invalid length 1, expected struct variant Request::GetSession with 2 elements",
       false},
      {R"(["remove_session"])", "invalid length 0, expected struct variant Request::RemoveSession with 1 element",
       false},
      {R"(["create_passkey","s","r","u","n",null,"c"])",
       "invalid length 6, expected struct variant Request::CreatePasskey with 7 elements", false},
      {R"(["sign_passkey_challenge","s","r","h"])",
       "invalid length 3, expected struct variant Request::SignPasskeyChallenge with 4 elements", false},
      {R"(["trigger_local_push_request","s","u","ip","ua"])",
       "invalid length 4, expected struct variant Request::TriggerLocalPushRequest with 5 elements", false},
      {R"(["show_authenticator","a","b"])", "invalid length 2, expected 1 element in sequence", false},
      {R"({"action":"store_config","config":)" + nested(127) + "}", "recursion limit exceeded", true},
      {R"({"action":"purge_all","ignored":)" + nested(127) + "}", "recursion limit exceeded", true},
  };
  for (const Refusal& c : cases) {
    auto request = read_request_json(c.body);
    // The body is cut to 200 characters in each message, which keeps the deeply nested ones from
    // flooding the output.
    ASSERT_FALSE(request) << c.body.substr(0, 200);
    const std::string& text = request.error().message();
    EXPECT_TRUE(text.starts_with(c.error)) << c.body.substr(0, 200) << "\n  gave: " << text;
    // The pattern must match exactly when the case expects a position, so this fails for one that
    // is missing as well as for one too many.
    EXPECT_EQ(std::regex_match(text, kPosition), c.positioned) << c.body.substr(0, 200) << "\n  gave: " << text;
    if (!c.positioned) {
      // With no position to follow, the prefix checked above has to be the whole message.
      EXPECT_EQ(text, c.error);
    }
  }
}

TEST(ReadRequest, ObjectAndArrayFormsReadTheirFields) {
  // 126 arrays and the outer object are 127 levels, the deepest that is read; the refusals above
  // go one further.
  auto config = read_request_json(R"({"action":"store_config","config":)" + nested(126) + "}");
  ASSERT_TRUE(config) << config.error().message();

  auto retrieve = read_request_json(R"({"action":"retrieve_config","other":[1,2,{"x":null}]})");
  ASSERT_TRUE(retrieve);
  EXPECT_TRUE(std::holds_alternative<request::RetrieveConfig>(*retrieve));

  auto remove = read_request_json(R"({"extra":1,"action":"remove_session","session_id":"abc"})");
  ASSERT_TRUE(remove);
  EXPECT_EQ(std::get<request::RemoveSession>(*remove), request::RemoveSession{"abc"});
  auto remove_array = read_request_json(R"(["remove_session","abc"])");
  ASSERT_TRUE(remove_array);
  EXPECT_EQ(std::get<request::RemoveSession>(*remove_array), request::RemoveSession{"abc"});

  // What the three bodies below must all give: absent, null and an array that ends early mean the
  // same for the two optional fields.
  const request::GeneratePasswordIpc bare{"s", "u", std::nullopt, std::nullopt};
  for (std::string_view body :
       {R"({"action":"generate_password_ipc","site":"s","username":"u"})",
        R"({"action":"generate_password_ipc","site":"s","username":"u","length":null,"url":null})",
        R"(["generate_password_ipc","s","u"])"}) {
    auto r = read_request_json(body);
    ASSERT_TRUE(r) << body << ": " << r.error().message();
    EXPECT_EQ(std::get<request::GeneratePasswordIpc>(*r), bare) << body;
  }
  // With all its elements the array fills the optionals by place, the length before the url.
  auto full = read_request_json(R"(["generate_password_ipc","s","u",20,"https://a.example/"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<request::GeneratePasswordIpc>(*full),
            (request::GeneratePasswordIpc{"s", "u", 20, "https://a.example/"}));

  // 255 is the largest version a u8 holds, and 256 is among the refusals. The display name is left
  // out and reads as none, while a missing version is refused.
  auto passkey = read_request_json(
      R"({"action":"create_passkey","site":"s","rp_id":"r","user_id":"dQ==","user_name":"n","challenge":"Yw==","version":255})");
  ASSERT_TRUE(passkey) << passkey.error().message();
  EXPECT_FALSE(std::get<request::CreatePasskey>(*passkey).user_display_name);
  EXPECT_EQ(std::get<request::CreatePasskey>(*passkey).version, 255);

  // The two ends of the u16 range; 65536 is refused above.
  auto pages = read_request_json(R"({"action":"establish_session","isbn":"i","page1":65535,"page2":0})");
  ASSERT_TRUE(pages);
  EXPECT_EQ(std::get<request::EstablishSession>(*pages).page1, 65535);
  // An action whose only field is optional can be sent as its name alone.
  auto show = read_request_json(R"(["show_authenticator"])");
  ASSERT_TRUE(show);
  EXPECT_FALSE(std::get<request::ShowAuthenticator>(*show).site);
  // The three required values are enough here: the optional site after them may be left off the
  // array.
  auto establish = read_request_json(R"(["establish_session","i",7,123])");
  ASSERT_TRUE(establish);
  EXPECT_FALSE(std::get<request::EstablishSession>(*establish).site);

  auto escaped = read_request_json(R"({"action":"remove_\u0073ession","session_id":"a\"b\u00e9"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(std::get<request::RemoveSession>(*escaped).session_id, "a\"b\xC3\xA9");
}

TEST(ReadRequest, EveryActionIsReadByItsName) {
  // The count and the three fixed places below notice an action that is added, removed or moved.
  // The loop alone wouldn't, since it takes its names from the same table.
  ASSERT_EQ(kActionNames.size(), 34u);
  EXPECT_EQ(kActionNames.front(), "store_config");
  EXPECT_EQ(kActionNames[26], "trigger_local_push_request");
  EXPECT_EQ(kActionNames.back(), "get_signing_public_key");
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    // The shortest array form, just the name, is enough to show that the name is known: an unknown
    // one would be refused with another text.
    auto r = read_request_json("[\"" + std::string(kActionNames[i]) + "\"]");
    // Unit actions read from the name alone; the others refuse the short array by their own name.
    if (r) {
      // The index of the alternative must equal the place of the name, so kActionNames and the
      // Request variant have to keep the same order. An action with only optional fields, such as
      // show_authenticator, comes through here as well.
      EXPECT_EQ(r->index(), i);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("invalid length 0, expected struct variant Request::"))
          << kActionNames[i] << ": " << r.error().message();
    }
  }
}

TEST(FmtRequest, ShowsFieldsButNoSecret) {
  // Dereferences the result unchecked, so each body below has to be a valid request.
  auto render = [](std::string_view body) { return fmt_request(*read_request_json(body)); };
  EXPECT_EQ(render(R"({"action":"retrieve_config"})"), "RetrieveConfig");
  EXPECT_EQ(render(R"({"action":"unlock_session","pin":"123456"})"), "UnlockSession { pin: <redacted> }");
  // The identifier of the session is shown and its token is not. Quotes, backslashes and control
  // characters in it are escaped, which keeps the rendering on one line.
  EXPECT_EQ(render(R"({"action":"get_session","session_id":"a\"\\\n\u0001","session_token":"T0K3N"})"),
            "GetSession { session_id: \"a\\\"\\\\\\n\\u{1}\", session_token: <redacted> }");
  // The page numbers are hidden along with the isbn, while the site stays readable. An absent
  // username shows as None, so a reader of the log can tell it from an empty one.
  EXPECT_EQ(
      render(R"({"action":"establish_session","isbn":"9780306406157","page1":7,"page2":123,"site":"s"})"),
      "EstablishSession { isbn: <redacted>, page1: <redacted>, page2: <redacted>, site: Some(\"s\"), username: None }");
  EXPECT_EQ(render(R"({"action":"generate_password_ipc","site":"s","username":"u","length":16})"),
            "GeneratePasswordIpc { site: \"s\", username: \"u\", length: Some(16), url: None }");
  EXPECT_EQ(render(R"({"action":"store_sync_tracker","tracker":{"b":[1,2.5,null]}})"),
            "StoreSyncTracker { tracker: Object {\"b\": Array [Number(1), Number(2.5), Null]} }");
  // The config is hidden as a whole, without even its keys, unlike the sync tracker above, which
  // is shown in full.
  EXPECT_EQ(render(R"({"action":"store_config","config":{"isbn":["9780306406157"]}})"),
            "StoreConfig { config: <redacted> }");
  EXPECT_EQ(render(R"({"action":"validate_session","session_id":"id","totp_code":"071996"})"),
            "ValidateSession { session_id: \"id\", totp_code: <redacted> }");
}

// Works on the raw body before it is known to be a request, so it must hide secrets in bodies that
// the reader would refuse, such as a get_session array with one element too many.
TEST(RenderReceivedJson, HidesSecretFieldsAtAnyDepthAndPosition) {
  struct Case {
    std::string_view body;
    std::string_view shown;
  };
  // In objects the key decides, at any depth: the session_token inside an array inside "deep" is
  // hidden and its neighbour is not. Arrays have no keys, so the action tells which places hold
  // secrets: the first after the name for submit_totp, the second for get_session. The body is
  // parsed and written anew, which drops the blanks of the spaced unlock_session. Text that
  // doesn't parse is reduced to its length, since a secret in it couldn't be located: the broken
  // pin object is 14 bytes with its trailing blank.
  const Case cases[] = {
      {R"({"action":"unlock_session","pin":"123456"})", R"({"action":"unlock_session","pin":<redacted>})"},
      {R"({"action":"validate_session","session_id":"id","totp_code":"071996"})",
       R"({"action":"validate_session","session_id":"id","totp_code":<redacted>})"},
      {R"({"action":"establish_session","isbn":"9780306406157","page1":7,"page2":123})",
       R"({"action":"establish_session","isbn":<redacted>,"page1":<redacted>,"page2":<redacted>})"},
      {R"({"action":"store_config","config":{"isbn":["9780306406157"],"pages":[7,123]}})",
       R"({"action":"store_config","config":<redacted>})"},
      {R"({"action":"purge_all","deep":[{"x":{"session_token":"T0K3N","ok":1}}]})",
       R"({"action":"purge_all","deep":[{"x":{"session_token":<redacted>,"ok":1}}]})"},
      {R"(["establish_session","9780306406157",7,123,"site"])",
       R"(["establish_session",<redacted>,<redacted>,<redacted>,"site"])"},
      {R"(["submit_totp","071996","s","u"])", R"(["submit_totp",<redacted>,"s","u"])"},
      {R"(["get_session","id","T0K3N","extra"])", R"(["get_session","id",<redacted>,"extra"])"},
      {R"([ "unlock_session" , "123456" ])", R"(["unlock_session",<redacted>])"},
      {R"({"action":"remove_session","session_id":"x"})", R"({"action":"remove_session","session_id":"x"})"},
      {R"({"pin":"1234" )", "(14 bytes, not JSON)"},
      {"", "(0 bytes, not JSON)"},
  };
  // Compares the whole rendering, so a secret that shows, a field hidden without need or a changed
  // order of members would each fail.
  for (const Case& c : cases) EXPECT_EQ(render_received_json(c.body), c.shown) << c.body;
}

}  // namespace
}  // namespace hollistern::host
