// Checks the JSON layer: what the reader keeps (order, repeated members, number kinds, offsets),
// how it refuses bad text (exact messages and positions), describe() texts and the writer's output.
#include "hollistern/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace hollistern::json {
namespace {

// The innermost level is an empty array, so the text has exactly `depth` levels: nested(3) gives
// `[[[]]]`.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Messages are compared whole, so a change of wording fails here as much as a change of position.
// The two nesting rows also tie the test to kMaxDepth being 128: the bracket that opens level 129
// is refused at column 129, be it an array or an object, and without waiting for its closing
// bracket.
TEST(JsonParse, RefusesBadTextWithMessageAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Only blanks may follow the value; the position is the first other character.
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[] \n\t\r ]", "trailing characters at line 2 column 4"},
      // Strings must be UTF-8; escapes must name whole characters.
      {"\"a\xff"
       "b\"",
       "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},  // overlong '/'
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},  // encoded surrogate
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12")", "invalid escape at line 1 column 6"},
      {R"("\ud800\u12")", "invalid escape at line 1 column 12"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Unterminated input points at the last byte.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":)", "EOF while parsing an object at line 1 column 5"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {R"(["abc)", "EOF while parsing a string at line 1 column 5"},
      {R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      // Tokens out of place.
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{\"a\":1, \n }", "trailing comma at line 2 column 2"},
      {"{x}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,,]", "expected value at line 1 column 4"},
      {"[,]", "expected value at line 1 column 2"},
      {"{\n\"a\":\n}", "expected value at line 3 column 1"},
      {"x", "expected value at line 1 column 1"},
      {std::string("[1\0]", 4), "expected `,` or `]` at line 1 column 3"},
      {std::string("1\0", 2), "trailing characters at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte order mark
      {"[nul]", "expected ident at line 1 column 5"},
      {"[true,fx]", "expected ident at line 1 column 8"},
      {"[truex]", "expected `,` or `]` at line 1 column 6"},
      {"1.", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      // Nesting.
      {nested(kMaxDepth + 1), "recursion limit exceeded at line 1 column 129"},
      {std::string(kMaxDepth, '[') + "{\"a\":", "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    // Fatal, because the next line asks for an error that only a failed result has.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// A repeated key is neither merged nor refused. find() answers with the earliest match, 1 rather
// than 3 for "b", so code that cares about duplicates has to walk as_object() itself.
TEST(JsonParse, KeepsRepeatedMembersInTextOrder) {
  auto r = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r) << r.error().message();
  const Object& members = r->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.as_unsigned(), 1u);
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.as_unsigned(), 3u);
  ASSERT_NE(r->find("b"), nullptr);
  EXPECT_EQ(r->find("b")->as_unsigned(), 1u);  // the first of the two
  EXPECT_EQ(r->find("c"), nullptr);
}

// The kind follows from the spelling and the range. Digits without fraction or exponent become
// Unsigned or, below zero, Signed while they fit 64 bits; anything else becomes floating point,
// even when its value is whole, as in 7.0 or 1e2.
TEST(JsonParse, GivesEachNumberItsKind) {
  struct Case {
    std::string text;
    Value expected;
  };
  // The rows sit on both sides of each limit: 18446744073709551615 is the largest unsigned value
  // and one more falls over to a double, as does one less than the smallest signed value. `-0` has
  // no fraction, so it ends as the unsigned 0 and loses its sign.
  const std::vector<Case> cases = {
      {"0", Value::unsigned_integer(0)},
      {"-0", Value::unsigned_integer(0)},
      {"18446744073709551615", Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value::floating(18446744073709551616.0)},
      {"-1", Value::signed_integer(-1)},
      {"-9223372036854775808", Value::signed_integer(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value::floating(-9223372036854775809.0)},
      {"7.0", Value::floating(7.0)},
      {"1e2", Value::floating(100.0)},
      {"-2.5E-3", Value::floating(-0.0025)},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    // The kind is checked on its own, so the test does not depend on whether == tells 7 from 7.0.
    EXPECT_EQ(r->kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // A value built in code follows the same rule as a parsed one: a non-negative integer is
  // Unsigned whichever factory made it, so Signed implies a negative number.
  EXPECT_EQ(Value::signed_integer(5).kind(), Kind::Unsigned);
}

TEST(JsonParse, DecodesEscapesAndKeepsUtf8) {
  // The raw literal hands the backslashes to the parser untouched. The surrogate pair joins into
  // one character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four bytes in UTF-8. The escaped and
  // the literal é must come out as the same two bytes.
  auto r = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00 é")");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9");
}

// An end offset is the index just past the last byte of the value or of the key's closing quote,
// counted from the start of the whole text. The blanks around the tokens are there to show that
// they are not counted in.
TEST(JsonParse, RecordsWhereEachValueAndKeyEnded) {
  //                    0         1         2         3
  //                    0123456789012345678901234567890123456
  const std::string text = R"( {"ab": [1, -22 ,"x\""], "c":{"d":true}} )";
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error().message();
  // The outer closing brace is at 39, so the value ends at 40 and the trailing blank stays
  // outside.
  EXPECT_EQ(r->end_offset(), 40u);
  const Object& top = r->as_object();
  EXPECT_EQ(top[0].key_end_offset, 6u);
  const Value& list = top[0].value;
  EXPECT_EQ(list.end_offset(), 23u);
  EXPECT_EQ(list.as_array()[0].end_offset(), 10u);
  // `-22` fills 12 to 14; the blank before the comma does not move its end.
  EXPECT_EQ(list.as_array()[1].end_offset(), 15u);
  // The escaped quote takes two bytes of text, so this string runs from 17 to 21 although it
  // decodes to two characters.
  EXPECT_EQ(list.as_array()[2].end_offset(), 22u);
  EXPECT_EQ(top[1].key_end_offset, 28u);
  const Member& inner = top[1].value.as_object()[0];
  EXPECT_EQ(inner.key_end_offset, 33u);
  EXPECT_EQ(inner.value.end_offset(), 38u);
  EXPECT_EQ(top[1].value.end_offset(), 39u);

  // A number that ends the text, one followed by a blank, and a float with an exponent.
  struct Case {
    std::string text;
    std::size_t end;
  };
  // Offsets count bytes of the source, not of the decoded value: the last row decodes to the
  // single letter A but ends at 8, after two quotes and a six-byte escape.
  const std::vector<Case> cases = {{"7", 1}, {" 42 ", 3}, {"-1.5e+3\n", 7}, {"null", 4}, {"\"\\u0041\"", 8}};
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->end_offset(), c.end) << c.text;
  }
}

TEST(JsonParse, AcceptsNestingUpToTheLimit) {
  auto r = parse(nested(kMaxDepth));
  ASSERT_TRUE(r) << r.error().message();
  std::size_t depth = 0;
  // Steps into the first element until an empty array ends the chain. The increment also runs
  // after the innermost level, so nested(2) counts 2, not 1.
  for (const Value* v = &*r; v != nullptr; ++depth) v = v->as_array().empty() ? nullptr : &v->as_array()[0];
  EXPECT_EQ(depth, kMaxDepth);
}

// The limit given in the options replaces the default one, and the error moves with it: level 128
// is now the first refused, at column 128.
TEST(JsonParse, TakesTheNestingLimitOfItsReader) {
  // The bridge's readers read 127 levels, the outermost counting as one, objects and arrays alike.
  const ParseOptions bridge{.max_depth = 127};
  EXPECT_TRUE(parse(nested(127), bridge));
  auto deeper = parse(nested(128), bridge);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // 126 objects plus the innermost `[]` make 127 levels, just allowed. The second text puts one
  // more object between them and so reaches 128.
  for (int i = 0; i < 126; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "[]" + std::string(126, '}'), bridge));
  auto objects_deeper = parse(objects + "{\"a\":[]}" + std::string(126, '}'), bridge);
  ASSERT_FALSE(objects_deeper);
  // Only the start is compared, as the column depends on the length of the repeated piece: with
  // five bytes for each of 127 objects, the refused `[` is byte 636.
  EXPECT_TRUE(objects_deeper.error().message().starts_with("recursion limit exceeded at line 1"));
}

// Records what the reader showed it, and refuses the value that it was told to.
class RecordingWatcher final : public OutermostWatcher {
 public:
  // `refuse` is matched against a whole note, offset included, such as `key a@4`.
  explicit RecordingWatcher(std::string refuse) : refuse_(std::move(refuse)) {}
  // The offset is taken at the moment of the call. For a container that is not yet its end, as it
  // has only just been opened.
  Status root(const Value& v) override { return note("root " + v.describe() + "@" + std::to_string(v.end_offset())); }
  Status key(std::string_view key, std::size_t end) override {
    return note("key " + std::string(key) + "@" + std::to_string(end));
  }
  Status value(const Value& v) override { return note("value " + v.describe() + "@" + std::to_string(v.end_offset())); }
  // Public so that tests can compare the order of the calls directly.
  std::vector<std::string> seen;

 private:
  // Records before it compares, so a refused part is still listed in `seen`. The failure goes back
  // through the callback to the reader, which gives up with it.
  Status note(std::string what) {
    seen.push_back(what);
    if (what == refuse_) return fail("refused");
    return {};
  }
  std::string refuse_;
};

// Offsets of scalars and keys lie past their last byte, as in the finished tree, while a container
// shows the index of its bracket: the array under "a" is noted with 5 although it ends at 16. The
// inner object with "b" is on level 3 and leaves no note.
TEST(JsonParse, ShowsTheOutermostPartsToItsWatcherAsTheyAreRead) {
  RecordingWatcher all("");
  const std::string text = R"({"a":[1,{"b":2}],"c":"x"})";
  ASSERT_TRUE(parse(text, ParseOptions{.watcher = &all}));
  // Containers when they open (at their bracket), scalars once whole; nothing deeper than level 2.
  EXPECT_EQ(all.seen, (std::vector<std::string>{"root map@0", "key a@4", "value sequence@5", "key c@20",
                                                "value string \"x\"@24"}));
  // In an outermost array just the first element is shown: neither `[1]` nor `2` leaves a note.
  RecordingWatcher array("");
  ASSERT_TRUE(parse(R"([ "t", [1], 2])", ParseOptions{.watcher = &array}));
  EXPECT_EQ(array.seen, (std::vector<std::string>{"root sequence@0", "value string \"t\"@5"}));

  // A refusal stops the reading there: the syntax error after it is never reached.
  RecordingWatcher refusing("value string \"x\"@8");
  auto r = parse(R"({"a":"x", ]})", ParseOptions{.watcher = &refusing});
  ASSERT_FALSE(r);
  // The watcher's message comes through as it was given, without the line and column that the
  // reader's own errors carry.
  EXPECT_EQ(r.error().message(), "refused");
}

// Guards against a cost or limit that depends on the element count. Each run of 256 numbers takes
// 914 bytes with its commas, so the text is about 3.7 million bytes long.
TEST(JsonParse, ReadsALargeArrayOfSmallNumbers) {
  // The size of the largest record a channel carries: 1 MiB of bytes as numbers.
  constexpr std::size_t kCount = 1024 * 1024;
  std::string text = "[";
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(i % 256);
  }
  text += ']';
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error().message();
  // Fatal, so that the index in the following lines is within the array.
  ASSERT_EQ(r->as_array().size(), kCount);
  EXPECT_EQ(r->as_array()[kCount - 1].as_unsigned(), (kCount - 1) % 256);
  // The last number ends where the closing bracket stands, which is the final byte of the text.
  EXPECT_EQ(r->as_array()[kCount - 1].end_offset(), text.size() - 1);
}

TEST(JsonValue, DescribesWhatWasFound) {
  struct Case {
    Value value;
    std::string text;
  };
  // Floating point is spelled without an exponent, from the shortest digits that give the same
  // double, filled up with zeros: 2 to the 64th shows as 18446744073709552000.0. A whole number
  // keeps `.0`, which tells it from an integer. Strings are quoted and escaped, and containers are
  // named without their contents.
  const std::vector<Case> cases = {
      {Value::boolean(true), "boolean `true`"},
      {Value::boolean(false), "boolean `false`"},
      {Value::signed_integer(-5), "integer `-5`"},
      {Value::unsigned_integer(18446744073709551615u), "integer `18446744073709551615`"},
      {Value::floating(7.0), "floating point `7.0`"},
      {Value::floating(0.1), "floating point `0.1`"},
      {Value::floating(-2.5), "floating point `-2.5`"},
      {Value::floating(1e20), "floating point `100000000000000000000.0`"},
      {Value::floating(1.5e-7), "floating point `0.00000015`"},
      {Value::floating(18446744073709551616.0), "floating point `18446744073709552000.0`"},
      {Value::floating(123.456e5), "floating point `12345600.0`"},
      {Value::string("a\"b"), R"(string "a\"b")"},
      {Value::string("x\ny"), R"(string "x\ny")"},
      {Value(), "null"},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.describe(), c.text);
  // The argument replaces the text for null alone; other kinds ignore it, as the boolean in the
  // next line shows.
  EXPECT_EQ(Value().describe("unit value"), "unit value");
  EXPECT_EQ(Value::boolean(true).describe("unit value"), "boolean `true`");
}

TEST(JsonWrite, CompactTextRoundTrips) {
  // Each text must already be in the writer's own form, or the comparison fails: short escapes
  // where they exist, lower-case hex, and exponents with a sign and at least two digits. Repeated
  // members survive, and `-0.0` stays a float with its sign.
  const std::vector<std::string> texts = {
      R"({"b":1,"a":[true,false,null],"b":-5,"":{}})",
      R"(["line\nfeed","\"quoted\"","back\\slash","\t\r\b\f\u0001\u001f","/é😀"])",
      R"([0,18446744073709551615,-9223372036854775808,0.1,7.0,-0.0,1e+20,1.5e-07,1.8446744073709552e+19])",
      R"([[],{},[[{"x":[]}]]])",
  };
  for (const std::string& text : texts) {
    auto r = parse(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    SecretString written = write(*r);
    EXPECT_EQ(written, text);
    // A line feed inside a string is written as an escape, so a written value takes up one line,
    // whatever it holds.
    EXPECT_EQ(written.find('\n'), std::string::npos);
  }
}

TEST(JsonWrite, NormalisesWhatIsNotCompact) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Spelling is lost but the kind is not: `1E2` was read as floating point and so comes back as
  // 100.0, never as the integer 100. Non-ASCII characters are written as UTF-8 and the slash goes
  // unescaped.
  const std::vector<Case> cases = {
      {" { \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {R"("\u001F\/\u00e9")", "\"\\u001f/\xc3\xa9\""},
      {"1E2", "100.0"},
      {"1.50", "1.5"},
      {"-0", "0"},
      {"18446744073709552000.0", "1.8446744073709552e+19"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(write(*r), c.out) << c.in;
  }
  // JSON has no spelling for infinity or NaN, so they turn into null and do not survive a round
  // trip. Parsing refuses numbers out of range, so such values come from code.
  EXPECT_EQ(write(Value::floating(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write(Value::floating(std::nan(""))), "null");
}

TEST(JsonWriter, WritesInCallOrderAndAgreesWithWrite) {
  const std::uint8_t bytes[] = {1, 2, 255};
  Writer w;
  // Members stay in the order of the calls, "z" before "a", and the commas and colons come from
  // the writer. Every key needs one value after it, and every begin its end.
  w.begin_object()
      .key("z")
      .unsigned_integer(1)
      .key("a")
      .begin_array()
      .signed_integer(-2)
      .floating(3.0)
      .string("q\"")
      .null()
      .end_array()
      .key("bytes")
      .bytes(bytes)
      .key("empty")
      .begin_object()
      .end_object()
      .key("none")
      .bytes({})
      .key("inf")
      .floating(std::numeric_limits<double>::infinity())
      .key("t")
      .boolean(true)
      .end_object();
  const std::string expected =
      R"({"z":1,"a":[-2,3.0,"q\"",null],"bytes":[1,2,255],"empty":{},"none":[],"inf":null,"t":true})";
  EXPECT_EQ(w.text(), expected);

  // The tree must give the same text again, so both ways of writing agree on number and string
  // forms. Infinity is already null here.
  auto tree = parse(expected);
  ASSERT_TRUE(tree);
  EXPECT_EQ(write(*tree), expected);
  Writer via_value;
  // A whole tree can be put in wherever the writer takes a value, and the comma after it is still
  // set.
  via_value.begin_array().value(*tree).value(Value::string("s")).end_array();
  EXPECT_EQ(via_value.take(), "[" + expected + ",\"s\"]");
}

// A long byte string read from a member is kept as bytes: written back as it came (by write, the
// sorted writer and Writer::value), equal to the same numbers as values, giving them as values on
// demand (to several threads at once) and becoming an ordinary array when changed.
TEST(JsonBytes, AByteStringKeptAsBytesBehavesAsItsArray) {
  std::string numbers;
  Array elements;
  // Values wrap at 256, so the 300 elements run from 0 to 255 and then from 0 to 43.
  for (unsigned v = 0; v < 300; ++v) {
    numbers += (v == 0 ? "" : ",") + std::to_string(v % 256);
    elements.push_back(Value::unsigned_integer(v % 256));
  }
  const std::string text = R"({"z":[)" + numbers + R"(],"a":[],"m":{"k":[)" + numbers + "]}}";
  auto tree = parse(text);
  ASSERT_TRUE(tree);
  const Value& kept = *tree->find("z");
  // A non-null packed_bytes() is the one outward sign of the packed form; kind, description and
  // comparison must not give it away.
  ASSERT_NE(kept.packed_bytes(), nullptr);
  EXPECT_EQ(kept.packed_bytes()->size(), 300u);
  EXPECT_EQ(kept.kind(), Kind::Array);
  EXPECT_EQ(kept.describe(), "sequence");
  EXPECT_EQ(kept, Value::array(elements));
  // Compared from both sides, because the packed operand may stand left or right.
  EXPECT_EQ(Value::array(elements), kept);
  // Three near misses: a different last byte (7 for 43), an element that is no byte at all, and an
  // array that is one shorter.
  Array other = elements;
  other.back() = Value::unsigned_integer(7);
  EXPECT_NE(kept, Value::array(other));
  other.back() = Value::signed_integer(-1);
  EXPECT_NE(kept, Value::array(other));
  EXPECT_NE(kept, Value::array(Array(elements.begin(), elements.end() - 1)));

  EXPECT_EQ(write(*tree), text);
  EXPECT_EQ(write_sorted(*tree), R"({"a":[],"m":{"k":[)" + numbers + R"(]},"z":[)" + numbers + "]}");
  Writer w;
  w.begin_array().value(kept).value(Value::byte_array({})).value(Value::byte_array({1, 2})).end_array();
  EXPECT_EQ(w.text(), "[[" + numbers + "],[],[1,2]]");

  // Copies share the bytes; their values are made once, whichever thread asks first.
  const Value copy = kept;
  std::vector<const Array*> seen(4);
  std::vector<std::thread> readers;
  // Each thread gets its own `i` by copy and writes only its own slot, so `seen` needs no lock.
  // `copy` is const, which selects the as_array() that leaves the bytes packed.
  for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = &copy.as_array(); });
  for (auto& reader : readers) reader.join();
  // Equal addresses, not just equal contents, show that the values were made once.
  for (const Array* a : seen) EXPECT_EQ(a, seen.front());
  EXPECT_EQ(*seen.front(), elements);

  Value changed = kept;
  // The non-const as_array() may be written through, so it gives up the packed form first. The
  // change stays in `changed`: `kept` still has its 300 bytes.
  changed.as_array().push_back(Value::string("x"));
  EXPECT_EQ(changed.packed_bytes(), nullptr);
  EXPECT_EQ(changed.as_array().size(), 301u);
  EXPECT_EQ(kept.packed_bytes()->size(), 300u);
}

TEST(JsonWriter, WritesEveryByteValueAsItsNumber) {
  std::vector<std::uint8_t> every(256);
  Writer one_by_one;
  one_by_one.begin_object().key("b").begin_array();
  for (unsigned v = 0; v < 256; ++v) {
    every[v] = static_cast<std::uint8_t>(v);
    one_by_one.unsigned_integer(v);
  }
  // The member after the array checks that the comma following a run of bytes is right too.
  one_by_one.end_array().key("n").null().end_object();
  Writer w;
  w.begin_object().key("b").bytes(every).key("n").null().end_object();
  EXPECT_EQ(w.text(), one_by_one.text());
  Writer after_bytes;
  // Empty runs before and after the full one check the commas around an array that wrote no
  // element.
  after_bytes.begin_array().bytes({}).bytes(every).bytes({}).end_array();
  const std::string all(one_by_one.text().view());
  // The text starts with `{"b":`, five characters, so the array begins at index 5 and ends just
  // before `,"n"`.
  const std::string array = all.substr(5, all.find(R"(,"n")") - 5);
  EXPECT_EQ(after_bytes.text(), "[[]," + array + ",[]]");
}

TEST(JsonWrite, SortedTextOrdersKeysAtEveryLevelByByte) {
  // Keys compare as bytes: upper case before lower, "a" before "ab", non-ASCII after ASCII.
  auto tree = parse(R"({"site":"s","password":"p","é":1,"Z":{"b":[{"y":1,"x":2}],"a":null},"ab":0,"a":true})");
  ASSERT_TRUE(tree);
  // Sorting reaches objects inside arrays: the one under "b" has x moved before y.
  EXPECT_EQ(write_sorted(*tree),
            R"({"Z":{"a":null,"b":[{"x":2,"y":1}]},"a":true,"ab":0,"password":"p","site":"s","é":1})");
  // Arrays keep their order; scalars are written as write() writes them.
  auto list = parse(R"([3,"/\u0001\n",-1,{"b":1,"a":2}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(write_sorted(*list), "[3,\"/\\u0001\\n\",-1,{\"a\":2,\"b\":1}]");
}

TEST(JsonPosition, CountsLinesAndTheLastByteRead) {
  const std::string text = "ab\ncd";
  struct Case {
    std::size_t offset, line, column;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 0}, {2, 1, 2}, {3, 2, 0}, {5, 2, 2}, {99, 2, 2}}) {
    const Position p = position_at(text, c.offset);
    EXPECT_EQ(p.line, c.line) << c.offset;
    EXPECT_EQ(p.column, c.column) << c.offset;
  }
  // The leading blank lets the suffix be appended straight to a message.
  EXPECT_EQ(position_suffix(text, 4), " at line 2 column 1");
}

}  // namespace
}  // namespace hollistern::json
