// Checks what a described struct's member list settles beyond its members' types: a tag that differs
// from the variant's name, members left out when absent, a member with a writer of its own, and a
// tagged reader's rules reaching its member stage.
#include "hollistern/json_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace hollistern::json {
namespace {

void write_sorted(Writer& w, const Value& v) { w.sorted_value(v); }

struct ShowThing {
  std::optional<std::string> site;
  std::optional<std::string> url;
  std::string name;
  Value extra;
  HOLLISTERN_JSON_TAGGED(ShowThing, "show_thing", site, (url, OmitWhenAbsent), name, (extra, Required, &write_sorted))
};

struct Ping {
  HOLLISTERN_JSON(Ping)
};

using Message = std::variant<Ping, ShowThing>;

TEST(JsonCodec, WritesTheTagAndLeavesOutWhatIsAbsentWhereTheListSaysSo) {
  Writer w;
  write_tagged(w, Message(ShowThing{.site = {}, .url = {}, .name = "n", .extra = Value()}));
  EXPECT_EQ(w.take(), R"({"type":"show_thing","site":null,"name":"n","extra":null})");

  auto extra = parse(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(extra);
  Writer full;
  write_tagged(full, Message(ShowThing{.site = "s", .url = "u", .name = "n", .extra = *extra}));
  EXPECT_EQ(full.take(), R"({"type":"show_thing","site":"s","url":"u","name":"n","extra":{"a":{"c":3,"d":2},"b":1}})");

  const Message ping{Ping{}};
  EXPECT_EQ(tag_name(ping), "Ping");
  EXPECT_EQ(tag_name(Message(ShowThing{})), "show_thing");
  EXPECT_EQ(variant_name(Message(ShowThing{})), "ShowThing");
}

TEST(JsonCodec, ReadsByTagAndNamesTheVariantInItsErrors) {
  const TaggedReading reading{.enum_name = "Thing", .allow_array_form = true, .null_word = "unit value"};
  auto read = read_tagged_text<Message>(R"({"name":"n","extra":null,"type":"show_thing"})", reading);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::get<ShowThing>(*read), (ShowThing{.site = {}, .url = {}, .name = "n", .extra = Value()}));

  // An omitted member reads as absent; in the array form its element must be there.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"show_thing","name":null})", "invalid type: unit value, expected a string"},
      {R"(["show_thing",null,null])", "invalid length 2, expected struct variant Thing::ShowThing with 4 elements"},
      {R"({"type":"ShowThing"})",
       "unknown variant `ShowThing`, expected one of `Ping`, `show_thing` at line 1 column 19"},
  };
  for (const Case& c : cases) {
    auto r = read_tagged_text<Message>(c.text, reading);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace hollistern::json
