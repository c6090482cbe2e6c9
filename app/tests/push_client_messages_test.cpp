// The push protocol's texts: one table of server texts in and messages or refusals out (the tag's
// place and spelling, optional and missing keys, repeated keys, number kinds, whole-text rules, the
// positional form), and the writers' exact texts (key order, null location, the heartbeat's three
// keys), with the registration record's round trip and its refusals.
#include "push_client/messages.h"

#include <gtest/gtest.h>

namespace hollistern::app::push_client {
namespace {

using server_message::ApprovalAck;
using server_message::HeartbeatAck;
using server_message::RegisterSuccess;

// A push_request's members, with `before` and `after` around them and the timestamp's text chosen.
std::string push_request_text(std::string_view before, std::string_view after = "",
                              std::string_view timestamp = "1000") {
  // The pieces are joined as they stand, so `before` has to end with a comma and `after` has to
  // start with one. The fixed part holds neither a type nor a location, which leaves both to the
  // caller. The timestamp is passed as text so that a row can put any digits in its place.
  return std::string("{") + std::string(before) +
         R"("request_id":"r1","site":"shop.example","username":"alice","ip_address":"10.0.0.2",)"
         R"("user_agent":"UA","challenge":"ch","timestamp":)" +
         std::string(timestamp) + R"(,"expires_in":120)" + std::string(after) + "}";
}

// The message expected from the text above; the two must change together, value for value. A
// missing location and a null one both read as nothing, so rows of either kind share this result.
server_message::PushRequest push_request(std::optional<std::string> location, std::uint64_t timestamp = 1000) {
  return {.request_id = "r1",
          .site = "shop.example",
          .username = "alice",
          .ip_address = "10.0.0.2",
          .location = std::move(location),
          .user_agent = "UA",
          .challenge = "ch",
          .timestamp = timestamp,
          .expires_in = 120};
}

// One row of the table below. When `expected` holds a message the text must read as exactly that;
// otherwise `refusal` is looked for in the error, and it is not consulted for accepted rows.
struct ReadCase {
  std::string name;
  std::string text;
  std::optional<ServerMessage> expected;  // nothing: refused
  std::string refusal = "";  // a part of the refusal's text
};

// The tag may stand anywhere, so the reader cannot settle the message's kind from the first key:
// in "type last" all other members arrive before it. A repeated known key is refused instead of
// letting one value win. In "a known key twice" the site "other" is followed by the fixed part's
// "shop.example", and the answer is a duplicate field error. Unknown keys are passed over together
// with whatever is nested in them.
TEST(PushServerMessages, AreReadOrRefusedByTheirWholeText) {
  // Numbers must be plain unsigned integers of 64 bits. 18446744073709551615, which is 2^64 - 1,
  // is read exactly, and one more is refused. 1.0 and 1e3 are refused although their values are
  // whole, and "12" is refused because it is a string. Blanks may surround the object, but a
  // second object or a stray letter after it spoils the whole text, even though the first object
  // alone would read.
  const std::vector<ReadCase> cases{
      {"type first", push_request_text(R"("type":"push_request",)"), push_request(std::nullopt)},
      {"type last", push_request_text("", R"(,"type":"push_request")"), push_request(std::nullopt)},
      {"location null", push_request_text(R"("type":"push_request","location":null,)"), push_request(std::nullopt)},
      {"location text", push_request_text(R"("type":"push_request","location":"Oslo",)"), push_request("Oslo")},
      {"location number", push_request_text(R"("type":"push_request","location":5,)"), std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"an unknown key is skipped", push_request_text(R"("type":"push_request","extra":[1,{"a":null}],)"),
       push_request(std::nullopt)},
      {"expires_at instead of expires_in",
       R"({"type":"push_request","request_id":"r1","site":"s","username":"u","ip_address":"i","user_agent":"a",)"
       R"("challenge":"c","timestamp":1,"expires_at":2})",
       std::nullopt, "missing field `expires_in`"},
      {"a known key twice", push_request_text(R"("type":"push_request","site":"other",)"), std::nullopt,
       "duplicate field `site`"},
      {"u64 maximum", push_request_text(R"("type":"push_request",)", "", "18446744073709551615"),
       push_request(std::nullopt, 18446744073709551615ULL)},
      {"beyond u64", R"({"type":"heartbeat_ack","server_time":18446744073709551616})", std::nullopt, "expected u64"},
      {"negative", R"({"type":"heartbeat_ack","server_time":-1})", std::nullopt, "integer `-1`, expected u64"},
      {"fraction", R"({"type":"heartbeat_ack","server_time":1.0})", std::nullopt, "expected u64"},
      {"exponent", R"({"type":"heartbeat_ack","server_time":1e3})", std::nullopt, "expected u64"},
      {"quoted number", R"({"type":"heartbeat_ack","server_time":"12"})", std::nullopt, R"(string "12", expected u64)"},
      {"heartbeat_ack", R"({"type":"heartbeat_ack","server_time":7})", HeartbeatAck{7}},
      {"heartbeat_ack without server_time", R"({"type":"heartbeat_ack"})", std::nullopt, "missing field `server_time`"},
      {"register_success",
       R"({"expires_at":9,"server_version":"1","registration_token":"tok","device_id":"d",)"
       R"("type":"register_success"})",
       RegisterSuccess{"d", SecretString("tok"), "1", 9}},
      {"approval_ack", R"({"type":"approval_ack","request_id":"r1","status":"ok"})", ApprovalAck{"r1", "ok"}},
      {"approval_ack without status", R"({"type":"approval_ack","request_id":"r1"})", std::nullopt,
       "missing field `status`"},
      {"error", R"({"type":"error","code":"E1","message":"bad","timestamp":3})", server_message::Error{"E1", "bad", 3}},
      {"error without code", R"({"type":"error","message":"bad","timestamp":3})", std::nullopt, "missing field `code`"},
      {"error without message", R"({"type":"error","code":"E1","timestamp":3})", std::nullopt,
       "missing field `message`"},
      {"error without timestamp", R"({"type":"error","code":"E1","message":"bad"})", std::nullopt,
       "missing field `timestamp`"},
      {"a tag in another case", R"({"type":"Heartbeat_Ack","server_time":7})", std::nullopt,
       "unknown variant `Heartbeat_Ack`, expected one of `register_success`, `heartbeat_ack`, `push_request`, "
       "`approval_ack`, `error`"},
      {"a numeric tag", R"({"type":1,"server_time":7})", std::nullopt, "integer `1`"},
      {"two equal tags", R"({"type":"heartbeat_ack","server_time":7,"type":"heartbeat_ack"})", std::nullopt,
       "duplicate field `type`"},
      {"no tag", R"({"server_time":7})", std::nullopt, "missing field `type`"},
      {"two objects", R"({"type":"heartbeat_ack","server_time":7}{"type":"heartbeat_ack","server_time":8})",
       std::nullopt, "trailing characters"},
      {"an object and text", R"({"type":"heartbeat_ack","server_time":7} x)", std::nullopt, "trailing characters"},
      {"blanks around", " \t\r\n{\"type\":\"heartbeat_ack\",\"server_time\":7} \r\n\t ", HeartbeatAck{7}},
      {"the positional form", R"(["heartbeat_ack",7])", std::nullopt, "expected internally tagged enum ServerMessage"},
      {"not JSON", "hello", std::nullopt, "expected value"},
  };
  for (const ReadCase& c : cases) {
    // Puts the row's name into any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto read = parse_server_message(c.text);
    if (c.expected) {
      // A failed ASSERT returns from the whole test, so the rows after it are not run. It also
      // guards the dereference on the next line.
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      // A part of the message is enough, so wording around it, such as a position in the text, may
      // change without touching the table.
      EXPECT_NE(read.error().message().find(c.refusal), std::string::npos) << read.error().message();
    }
  }
}

// The members are filled by position, and the written order after "type" is the same one. Swapping
// two text members in a struct would still compile, and these exact comparisons are what would
// show it.
TEST(PushClientMessages, AreWrittenCompactlyTypeFirstInDeclaredOrder) {
  // The view looks into a temporary result, which lives until the end of this statement. Keeping
  // the view for longer would need the result stored in a variable first.
  EXPECT_EQ(write_client_message(client_message::Heartbeat{"dev-1", 1700000000}).view(),
            R"({"type":"heartbeat","device_id":"dev-1","timestamp":1700000000})");
  // The device name contains real quotation marks, so this case also fixes their escaping: Laptop
  // "A" is written with a backslash before each mark.
  EXPECT_EQ(
      write_client_message(client_message::Register{"dev-1", "Laptop \"A\"", "0.6.0", 1000, "ed25519:ab:cd"}).view(),
      R"({"type":"register","device_id":"dev-1","device_name":"Laptop \"A\"","client_version":"0.6.0",)"
      R"("timestamp":1000,"signature":"ed25519:ab:cd"})");
  // The largest 64-bit value has to come out with all its digits, which a detour through a signed
  // or floating-point number would not give. The flag is a bare false, without quotes.
  EXPECT_EQ(
      write_client_message(client_message::PushApproval{"r1", "dev-1", false, "00ff", 18446744073709551615ULL}).view(),
      R"({"type":"push_approval","request_id":"r1","device_id":"dev-1","approved":false,)"
      R"("challenge_response":"00ff","timestamp":18446744073709551615})");
}

// This record differs from the server's push_request message: it has no type tag, and it holds the
// moment of expiry instead of a duration. A request stamped 1000 that lasts 120 expires at 1120,
// the value used here.
TEST(PushRequestRecords, AreWrittenWithANullLocationInItsPlaceAndAsAList) {
  const PushRequest request{.request_id = "r1",
                            .site = "s",
                            .username = "u",
                            .ip_address = "127.0.0.1",
                            .location = std::nullopt,
                            .user_agent = "UA",
                            .challenge = "",
                            .timestamp = 1000,
                            .expires_at = 1120};
  // The absent location is written as null and not left out, so a record has the same nine keys in
  // the same order whether or not a location is known.
  const std::string one = R"({"request_id":"r1","site":"s","username":"u","ip_address":"127.0.0.1",)"
                          R"("location":null,"user_agent":"UA","challenge":"","timestamp":1000,"expires_at":1120})";
  EXPECT_EQ(write_push_request(request).view(), one);
  // An empty list is still a list: the text is a pair of brackets, not null or an empty text.
  EXPECT_EQ(write_push_requests({}).view(), "[]");
  PushRequest located = request;
  located.location = "Oslo";
  // The list repeats the single record's text unchanged, joined by a comma without blanks. The
  // second element differs only in its location, which shows that a text takes the very place of
  // the null.
  EXPECT_EQ(write_push_requests({request, located}).view(),
            "[" + one + "," +
                R"({"request_id":"r1","site":"s","username":"u","ip_address":"127.0.0.1",)"
                R"("location":"Oslo","user_agent":"UA","challenge":"","timestamp":1000,"expires_at":1120})" +
                "]");
}

// Writing and reading are checked against each other and also against a fixed text. The round trip
// alone would still pass if both sides renamed a key in the same way, and records already stored
// under the old name would then no longer read.
TEST(PushConfigRecords, RoundTripWithAnEmptyTokenAndRefuseIncompleteOrPositionalTexts) {
  const PushConfig config{.device_id = "0b6f2c1e-3d4a-4f5b-9c8d-7e6f5a4b3c2d",
                          .device_name = "Hollistern Desktop - h",
                          .server_url = "wss://push.example/ws",
                          .registration_token = SecretString(),
                          .registered_at = 1000,
                          .expires_at = 1000 + 31'536'000};
  // The text contains the registration token in the clear, so it comes back as a SecretString
  // rather than a plain string. It is kept in a variable because it is viewed twice below.
  const SecretString text = write_push_config(config);
  // The expiry is the sum from above worked out: 1000 + 31536000 = 31537000.
  EXPECT_EQ(text.view(),
            R"({"device_id":"0b6f2c1e-3d4a-4f5b-9c8d-7e6f5a4b3c2d","device_name":"Hollistern Desktop - h",)"
            R"("server_url":"wss://push.example/ws","registration_token":"","registered_at":1000,)"
            R"("expires_at":31537000})");
  auto back = read_push_config(text.view());
  ASSERT_TRUE(back) << back.error().message();
  // Compares the whole record, so a token that holds nothing must come back as such and not be
  // refused as missing.
  EXPECT_EQ(*back, config);

  // Each text breaks one rule. The empty object lacks every key, and the error names the first
  // one, device_id. The list holds six values in the right order and is refused all the same,
  // because only the keyed form is read. In the duplicate case all the required keys are present,
  // so the second device_id alone causes the refusal.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"device_id":"d","device_name":"n","server_url":"u","registration_token":"","expires_at":1})",
       "missing field `registered_at`"},
      {"{}", "missing field `device_id`"},
      {R"(["d","n","u","",1,2])", "expected struct PushConfig"},
      {R"({"device_id":"d","device_name":"n","server_url":"u","registration_token":"","registered_at":1,)"
       R"("expires_at":2,"device_id":"e"})",
       "duplicate field `device_id`"},
      {R"({"device_id":"d","device_name":"n","server_url":"u","registration_token":"","registered_at":1,)"
       R"("expires_at":2} [])",
       "trailing characters"},
  };
  for (const auto& [input, refusal] : refused) {
    auto read = read_push_config(input);
    ASSERT_FALSE(read) << input;
    EXPECT_NE(read.error().message().find(refusal), std::string::npos) << read.error().message();
  }
  // Unknown keys are skipped.
  auto extra = read_push_config(R"({"x":1,"device_id":"d","device_name":"n","server_url":"u",)"
                                R"("registration_token":"t","registered_at":1,"expires_at":2})");
  // The unknown key stands first here, so skipping it must leave the reader able to take up all
  // six known keys after it.
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->registration_token, SecretString("t"));
}

}  // namespace
}  // namespace hollistern::app::push_client
