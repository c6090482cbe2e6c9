// Checks the tag stage of tagged-message reading with the rules that differ between readers: the tag
// member's name, the word for a null found, the nesting limit, and a tag judged as soon as it is read
// (before a syntax error later in the text), with the positions each error carries.
#include "hollistern/json_record.h"

#include <gtest/gtest.h>

#include <array>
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

}  // namespace
}  // namespace hollistern::json
