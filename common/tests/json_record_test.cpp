// Checks the tag stage of tagged-message reading with the rules that differ between readers: the tag
// member's name, the word for a null found, the nesting limit, and a tag judged as soon as it is read
// (before a syntax error later in the text), with the positions each error carries; and byte strings,
// which read alike whether the reader kept them as bytes or element by element.
#include "hollistern/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hollistern::json {
namespace {

constexpr std::array<std::string_view, 3> kNames{"ping", "auth", "purge_all"};

TagRules message_rules() {
  return TagRules{.names = kNames,
                  .enum_expected = "internally tagged enum IpcMessage",
                  .allow_array_form = false,
                  .tag_member = "type",
                  .null_word = "null",
                  .max_depth = 127};
}

TagRules request_rules() {
  return TagRules{.names = kNames,
                  .enum_expected = "internally tagged enum Request",
                  .allow_array_form = true,
                  .tag_member = "action",
                  .null_word = "unit value",
                  .max_depth = 127};
}

std::string error_of(std::string_view text, const TagRules& rules) {
  auto r = read_tagged(text, rules);
  return r ? "(read variant " + std::to_string(r->variant) + ")" : r.error().message();
}

constexpr std::string_view kList = "expected one of `ping`, `auth`, `purge_all`";

TEST(JsonTagged, JudgesTheTagAsSoonAsItIsRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      // An unknown or misplaced tag wins over the syntax error that follows it.
      {R"({"type":"Ping","x":[})", "unknown variant `Ping`, " + std::string(kList) + " at line 1 column 14"},
      {R"({"x":1,"type":"ping ",)", "unknown variant `ping `, " + std::string(kList) + " at line 1 column 21"},
      {R"({"type":5,"x":})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null,)", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":[1,)", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":{"a":)", "invalid type: map, expected variant identifier at line 1 column 8"},
      // A second tag member fails just after its key, before its value is read.
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"ping","type":)", "duplicate field `type` at line 1 column 21"},
      // Syntax errors before the tag stay syntax errors.
      {R"({"x":[},"type":"Ping"})", "expected value at line 1 column 7"},
      // No tag: just after the closing brace.
      {R"({"Type":"ping"})", "missing field `type` at line 1 column 15"},
      {"{}", "missing field `type` at line 1 column 2"},
      // Neither object nor (here) array.
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum IpcMessage at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum IpcMessage at line 1 column 4"},
      {R"(["ping"])", "invalid type: sequence, expected internally tagged enum IpcMessage at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text, message_rules()), c.error) << c.text;
  EXPECT_EQ(error_of(R"({"x":[1],"type":"auth","y":{}})", message_rules()), "(read variant 1)");
}

TEST(JsonTagged, TakesItsTagMemberNullWordAndArrayFormFromItsRules) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", "missing field `action` at line 1 column 15"},
      {R"({"action":null})", "invalid type: unit value, expected variant identifier at line 1 column 14"},
      {"null", "invalid type: unit value, expected internally tagged enum Request at line 1 column 4"},
      {R"({"action":"purge_all","action":"purge_all"})", "duplicate field `action` at line 1 column 30"},
      {R"({"action":"nope","action":"purge_all"})",
       "unknown variant `nope`, " + std::string(kList) + " at line 1 column 16"},
      {"[]", "missing field `action` at line 1 column 2"},
      {R"([7,)", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"(["Ping",)", "unknown variant `Ping`, " + std::string(kList) + " at line 1 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text, request_rules()), c.error) << c.text;

  auto array = read_tagged(R"(["auth", "x", [1]])", request_rules());
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->variant, 1u);
  EXPECT_EQ(std::get<Array>(array->content).size(), 2u);
  // The other members stay in text order; the tag is not among them.
  auto object = read_tagged(R"({"b":1,"action":"ping","a":2,"b":3})", request_rules());
  ASSERT_TRUE(object) << object.error().message();
  const Object& rest = std::get<Object>(object->content);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].key, "b");
  EXPECT_EQ(rest[1].key, "a");
  EXPECT_EQ(rest[2].key, "b");
}

TEST(JsonTagged, ReadsTheNestingItsRulesAllow) {
  // The message counts as level 1; an ignored member may hold the rest.
  auto nested = [](std::size_t levels) {
    return R"({"type":"ping","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(error_of(nested(127), message_rules()), "(read variant 0)");
  EXPECT_TRUE(error_of(nested(128), message_rules()).starts_with("recursion limit exceeded at line 1 column"));
  TagRules daemon = message_rules();
  daemon.max_depth = kMaxDepth;
  EXPECT_EQ(error_of(nested(128), daemon), "(read variant 0)");
}

TEST(JsonTagged, RewordsAFoundNullOnlyInInvalidTypeErrors) {
  const Error found_null = invalid_type(Value::null(), "a string");
  EXPECT_EQ(found_null.message(), "invalid type: null, expected a string");
  EXPECT_EQ(reword_null(found_null, "unit value").message(), "invalid type: unit value, expected a string");
  EXPECT_EQ(reword_null(found_null, "null").message(), "invalid type: null, expected a string");
  EXPECT_EQ(reword_null(invalid_type(Value::string("null"), "u8"), "unit value").message(),
            "invalid type: string \"null\", expected u8");
  EXPECT_EQ(reword_null(Error("missing field `null`"), "unit value").message(), "missing field `null`");
  // The kind decides, not the text: an error that only reads like one is left alone.
  EXPECT_EQ(reword_null(Error("invalid type: null, expected a string"), "unit value").message(),
            "invalid type: null, expected a string");
}

TEST(JsonTagged, LooksUpVariantNamesExactly) {
  EXPECT_EQ(variant_index("auth", kNames).value(), 1u);
  auto unknown = variant_index("Auth", kNames);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown variant `Auth`, " + std::string(kList));
}

// "[n,n,...,n" with `count` elements, not yet closed.
std::string open_run(std::size_t count, std::string_view element = "0") {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += element;
  }
  return text;
}

// A byte string is read from a member, where the reader keeps a long one as bytes, and from the
// whole text, which it always reads element by element: both read the same bytes or fail alike.
TEST(JsonBytes, ReadAlikeWhetherKeptAsBytesOrElementByElement) {
  struct Case {
    std::string array;
    std::vector<std::uint8_t> bytes;  // when read
    std::string error;  // when refused
    bool kept_as_bytes = false;
  };
  std::vector<std::uint8_t> every(256);
  std::string every_text = "[";
  for (unsigned v = 0; v < 256; ++v) {
    every[v] = static_cast<std::uint8_t>(v);
    every_text += (v == 0 ? "" : ",") + std::to_string(v);
  }
  every_text += ']';
  const std::string sixteen = open_run(16);
  const std::vector<std::uint8_t> zeros(16, 0);
  std::vector<std::uint8_t> with_blanks(16, 0);
  with_blanks[1] = 255;
  auto and_then = [&](std::uint8_t last) {
    auto b = zeros;
    b.push_back(last);
    return b;
  };
  const std::vector<Case> cases = {
      {"[]", {}, "", false},
      {"[0,255]", {0, 255}, "", false},
      {every_text, every, "", true},
      {sixteen + "]", zeros, "", true},
      {open_run(15) + "]", std::vector<std::uint8_t>(15, 0), "", false},  // too short to keep as bytes
      {"[ \n\t0 , 255 ,\r\n" + open_run(14).substr(1) + " ]", with_blanks, "", true},
      {sixteen + ",255]", and_then(255), "", true},
      // One element that is no byte anywhere in the array: the error of that element.
      {sixteen + ",256]", {}, "invalid value: integer `256`, expected u8"},
      {sixteen + ",1000]", {}, "invalid value: integer `1000`, expected u8"},
      {sixteen + ",-1]", {}, "invalid value: integer `-1`, expected u8"},
      {sixteen + ",-0]", and_then(0), ""},
      {sixteen + ",1.5]", {}, "invalid type: floating point `1.5`, expected u8"},
      {sixteen + ",1e2]", {}, "invalid type: floating point `100.0`, expected u8"},
      {sixteen + ",2.0]", {}, "invalid type: floating point `2.0`, expected u8"},
      {sixteen + ",\"a\"]", {}, "invalid type: string \"a\", expected u8"},
      {sixteen + ",[1]]", {}, "invalid type: sequence, expected u8"},
      {sixteen + ",null]", {}, "invalid type: null, expected u8"},
      {"[" + open_run(16, "256").substr(1) + "]", {}, "invalid value: integer `256`, expected u8"},
      // A huge array with one element out of range at its very end.
      {open_run(1024 * 1024 + 1) + ",256]", {}, "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    const std::string label = c.array.substr(0, 40);
    auto whole = parse(c.array);
    ASSERT_TRUE(whole) << label;
    EXPECT_EQ(whole->packed_bytes(), nullptr) << label;
    auto member = parse(R"({"b":)" + c.array + "}");
    ASSERT_TRUE(member) << label;
    const Value& kept = *member->find("b");
    EXPECT_EQ(kept.packed_bytes() != nullptr, c.kept_as_bytes) << label;
    EXPECT_EQ(kept, *whole) << label;
    for (const Value* v : {static_cast<const Value*>(&*whole), &kept}) {
      auto bytes = read_bytes(*v);
      auto secret = read_secret_bytes(*v);
      if (c.error.empty()) {
        ASSERT_TRUE(bytes) << label << ": " << bytes.error().message();
        EXPECT_EQ(*bytes, c.bytes) << label;
        ASSERT_TRUE(secret) << label;
        EXPECT_TRUE(std::equal(secret->begin(), secret->end(), c.bytes.begin(), c.bytes.end())) << label;
      } else {
        ASSERT_FALSE(bytes) << label;
        EXPECT_EQ(bytes.error().message(), c.error) << label;
        ASSERT_FALSE(secret) << label;
        EXPECT_EQ(secret.error().message(), c.error) << label;
      }
    }
  }
}

// Text that is no JSON inside or after a long byte string is refused as before, at the same place:
// each text is set beside one of the same length that holds a string where the array stands.
TEST(JsonBytes, BadTextAroundALongByteStringIsRefusedAtTheSamePlace) {
  const std::string run = open_run(16) + "]";
  const std::string same_length_string = "\"" + std::string(run.size() - 2, 'x') + "\"";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"b":)" + run + " x}", ""},
      {R"({"b":)" + run + R"( "c":1})", ""},
      {R"({"b":)" + run + R"(,"c":})", ""},
      {R"({"b":)" + run + R"(,"c":1,})", ""},
      {"[" + run + "," + run + "]]", ""},
      {R"({"b":)" + run, ""},
      // Inside the array, before its end: the lexer reads it element by element and finds it.
      {R"({"b":)" + open_run(16) + ",]}", "trailing comma at line 1 column 39"},
      {R"({"b":)" + open_run(16) + ",01]}", "expected `,` or `]` at line 1 column 40"},
      {R"({"b":)" + open_run(16) + " 1]}", "expected `,` or `]` at line 1 column 39"},
      {R"({"b":)" + open_run(16) + ",1.]}", "invalid number at line 1 column 41"},
      {R"({"b":)" + open_run(16) + ",1", "EOF while parsing a list at line 1 column 39"},
      {"{\"b\":[0,\n" + open_run(15).substr(1) + "]\n x}", "expected `,` or `}` at line 3 column 2"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    std::string expected = c.error;
    if (expected.empty()) {
      std::string twin = c.text;
      for (std::size_t at; (at = twin.find(run)) != std::string::npos;)
        twin.replace(at, run.size(), same_length_string);
      auto oracle = parse(twin);
      ASSERT_FALSE(oracle) << twin;
      expected = oracle.error().message();
    }
    EXPECT_EQ(r.error().message(), expected) << c.text;
  }
}

}  // namespace
}  // namespace hollistern::json
