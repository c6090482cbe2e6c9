/*
 * Checks the hex, Base64, base64url, Base32 and UUID functions against fixed tables, known values
 * and the coreutils encoders. Small helpers turn bytes, texts and results into values that compare
 * directly, so a table row needs little more than an input and the expected plain text or error.
 * The comparisons with coreutils draw bytes from a generator with a fixed seed and cover a run of
 * lengths, so that each kind of tail occurs. Hex and Base64 have plain and secret forms, which are
 * held to the same results. The tests share no state and need no order.
 */
#include "hollistern/codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "hollistern/testing/support.h"

namespace hollistern::codec {
namespace {

using testing::utf8;

// Converting to an unsigned byte keeps values from 0x80 up whatever the signedness of char, so
// "\xfb" becomes 0xFB.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Takes the length from the vector, so zero bytes survive on the way to a command's standard
// input.
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Draws as int, since the standard allows no byte type for the distribution, and advances the
// caller's generator. A test that adds a call changes the data of those after it.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

// Gives an accepted input a text that no expected error equals. Wrong acceptance then shows as an
// ordinary mismatch, without calling error() on a successful result.
std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().message(); }

// Holds views and owns nothing, which is enough because the rows are string literals that outlive
// the table.
struct Refusal {
  std::string_view text;
  std::string_view error;
};

// Both forms of a decoder (plain bytes and locked memory) must refuse each text with the same error.
void expect_refused(std::span<const Refusal> cases, const auto& decode, const auto& decode_secret) {
  // EXPECT keeps the loop going after a mismatch, so one run reports each wrong row for both
  // forms.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode(c.text)), c.error) << c.text;
    EXPECT_EQ(error_of(decode_secret(c.text)), c.error) << c.text;
  }
}

// ---- hex ----

TEST(Hex, EncodesLowerCaseAndDecodesAnyCase) {
  // The bytes 0x00 and 0x10 would expose a lost leading zero or swapped digits, and 0xFF a sign
  // extension.
  const std::vector<std::uint8_t> b = {0x00, 0x7F, 0xAB, 0xFF, 0x10};
  EXPECT_EQ(hex_encode(b), "007fabff10");
  EXPECT_EQ(hex_encode_secret(b).view(), "007fabff10");
  // One text in lower, upper and mixed case must give the same bytes, while the encoders above
  // write lower case.
  for (std::string_view text : {"007fabff10", "007FABFF10", "007FaBfF10"}) {
    auto plain = hex_decode(text);
    ASSERT_TRUE(plain) << text;
    EXPECT_EQ(*plain, b) << text;
    auto secret = hex_decode_secret(text);
    ASSERT_TRUE(secret) << text;
    EXPECT_TRUE(secret->equals(b)) << text;
  }
  EXPECT_EQ(hex_encode({}), "");
  // Empty text is a success with no bytes, not an error, so callers that need data must check the
  // size themselves.
  ASSERT_TRUE(hex_decode(""));
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Hex, RejectsOddLengthAndNonHexCharactersByPosition) {
  // The odd length is judged first, then the first bad character is named, counted from zero.
  // There is no "0x" prefix and no skipping of blanks. The last row holds four bytes, "00" and the
  // two of "é", so its length passes and the error names byte 2.
  const Refusal cases[] = {
      {"abc", "Invalid hex: odd length 3"},
      {"a", "Invalid hex: odd length 1"},
      {"g0", "Invalid hex: non-hex character at position 0"},
      {"0g", "Invalid hex: non-hex character at position 1"},
      {"0x12", "Invalid hex: non-hex character at position 1"},
      {"00 1", "Invalid hex: non-hex character at position 2"},
      {"00\xc3\xa9", "Invalid hex: non-hex character at position 2"},
  };
  expect_refused(cases, hex_decode, hex_decode_secret);
}

// ---- Base64 ----

TEST(Base64, StandardVectorsBothWays) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  // The prefixes of "foobar" go through the three tail lengths twice. The last row reaches the two
  // symbols that differ in base64url: FB FF splits into the values 62, 63 and 60, which are "+",
  // "/" and "8".
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().message();
    EXPECT_EQ(text_of(*decoded), c.plain);
  }
}

TEST(Base64, AgreesWithCoreutilsAndRoundTripsEveryTailLength) {
  std::mt19937 rng(20240611);
  // Lengths up to 40 pass through each remainder modulo 3 many times, and zero covers the empty
  // input.
  for (std::size_t n = 0; n <= 40; ++n) {
    const auto b = random_bytes(n, rng);
    const std::string ours = base64_encode(b);
    // -w0 turns off line wrapping and with it the final newline, so the output can be compared
    // without trimming.
    auto oracle = testing::run_command({"base64", "-w0"}, text_of(b));
    ASSERT_EQ(oracle.status, 0);
    EXPECT_EQ(ours, oracle.out) << n;
    EXPECT_EQ(base64_encode_secret(b).view(), ours);
    // Decodes our own text, which has just been found equal to the tool's, so this also covers
    // reading what coreutils writes.
    auto back = base64_decode_secret(ours);
    ASSERT_TRUE(back) << n;
    EXPECT_TRUE(back->equals(b)) << n;
  }
}

TEST(Base64, RefusesEverythingButCanonicalText) {
  // The rows fix the order of the checks: length, count of padding characters, alphabet, trailing
  // bits. An "=" before the end counts as a character outside the alphabet. In "Zh==" the "h" is
  // 33, binary 100001, and its low four bits belong to no byte. They must be zero, as in "Zg==",
  // otherwise two texts would decode to the same byte.
  const Refusal cases[] = {
      {"Zg=", "Invalid Base64: length 3 is not a multiple of 4"},
      {"Zg", "Invalid Base64: length 2 is not a multiple of 4"},
      {"Zm9vY", "Invalid Base64: length 5 is not a multiple of 4"},
      {"Zm9vYg==\n", "Invalid Base64: length 9 is not a multiple of 4"},
      {"Z===", "Invalid Base64: more than two padding characters"},
      {"====", "Invalid Base64: more than two padding characters"},
      {"Zg=A", "Invalid Base64: non-alphabet character at position 2"},
      {"Zg==Zg==", "Invalid Base64: non-alphabet character at position 2"},
      {"=m9v", "Invalid Base64: non-alphabet character at position 0"},
      {"Zm9-", "Invalid Base64: non-alphabet character at position 3"},
      {"Zm_v", "Invalid Base64: non-alphabet character at position 2"},
      {"Zm 9", "Invalid Base64: non-alphabet character at position 2"},
      {"Zh==", "Invalid Base64: non-zero trailing bits at position 1"},
      {"Zm9=", "Invalid Base64: non-zero trailing bits at position 2"},
      {"Zm9vZh==", "Invalid Base64: non-zero trailing bits at position 5"},
  };
  expect_refused(cases, base64_decode, base64_decode_secret);
}

TEST(Base64, ReportsWhatFailedInTheBrowserSidesWords) {
  struct Case {
    std::string_view text;
    std::string_view failure;
  };
  // The order differs from the strict decoder's: characters are judged before padding. "Zm*vY" has
  // five characters ending in a valid symbol, so the length error wins over the "*". "Zm9vYg==\n"
  // has nine but ends in a byte outside the alphabet, and that byte is named instead. Bytes appear
  // as decimal values, so 45 is "-" and 104 is "h". The "E" in "AAE" has no stray low bits, which
  // leaves the missing "=" as its fault.
  const Case cases[] = {
      // One character more than a multiple of four: the last character is looked at first.
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9v=", "Encoded text cannot have a 6-bit remainder."},
      {"Zm*vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vYg==\n", "Invalid byte 10, offset 8."},
      // Characters in order: outside the alphabet, "=" where padding cannot stand or before a symbol.
      {"Zm9v-A==", "Invalid byte 45, offset 4."},
      {"Zm9vY\n", "Invalid byte 10, offset 5."},
      {"Zm 9", "Invalid byte 32, offset 2."},
      {"Z===", "Invalid byte 61, offset 1."},
      {"====", "Invalid byte 61, offset 0."},
      {"Zg=A", "Invalid byte 61, offset 2."},
      {"Zg==Zg==", "Invalid byte 61, offset 2."},
      {"Zg=*", "Invalid byte 61, offset 2."},
      // Padding missing or short.
      {"AAE", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // Data bits beyond the last byte.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
  };
  for (const Case& c : cases) {
    auto r = base64_decode_checked(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(base64_failure_text(r.error()), c.failure) << c.text;
  }
  for (std::string_view canonical : {"", "Zg==", "Zm8=", "Zm9vYmFy", "+/8="}) {
    auto r = base64_decode_checked(canonical);
    ASSERT_TRUE(r) << canonical;
    // Encoding the result must bring back the very text that was decoded, which shows that the
    // accepted form is the canonical one.
    EXPECT_EQ(base64_encode(*r), canonical);
  }
}

// ---- base64url ----

TEST(Base64Url, UnpaddedUrlSafeAlphabetAgreesWithCoreutils) {
  // The same bytes give "+/8=" in standard Base64. Here "-" and "_" replace the two symbols and
  // the "=" is left off.
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(base64url_encode({}), "");
  std::mt19937 rng(20260101);
  // Starts at 1 because the empty input is checked just above.
  for (std::size_t n = 1; n <= 40; ++n) {
    const auto b = random_bytes(n, rng);
    auto oracle = testing::run_command({"basenc", "--base64url", "-w0"}, text_of(b));
    ASSERT_EQ(oracle.status, 0);
    // The tool pads its output and our encoder does not, so the "=" characters are removed before
    // comparing.
    std::string expected = oracle.out;
    while (!expected.empty() && expected.back() == '=') expected.pop_back();
    EXPECT_EQ(base64url_encode(b), expected) << n;
  }
}

// ---- Base32 ----

std::string base32_text(std::string_view text) {
  // Puts success and failure into one string, so the tables below can compare either with a plain
  // text. The prefix marks which of the two came back.
  auto r = base32_decode(text);
  return r ? std::string(r->view()) : "error: " + r.error().message();
}

TEST(Base32, DecodesTypedAndPastedFormsLikeThePlainText) {
  struct Case {
    std::string text;
    std::string_view plain;
  };
  // Blanks are dropped first, then "=" at the end, and the padding may be missing altogether.
  // "MZXW6YTBOI" has 10 symbols, so 50 bits: six bytes and two spare bits that are zero. Text made
  // up of blanks and "=" alone cleans to nothing and decodes to nothing.
  const Case cases[] = {
      {"MZXW6YTBOI", "foobar"},
      {"mzxw6ytboi", "foobar"},
      {"MzXw6YtBoI", "foobar"},
      {"MZXW 6YTB OI", "foobar"},
      {"  mzxw\t6ytb\r\noi\n", "foobar"},
      {"MZXW6YTBOI======", "foobar"},
      {"MZXW6YTBOI== == ==\n", "foobar"},
      {"mzxw" + utf8(0xA0) + "6ytb" + utf8(0x3000) + "oi", "foobar"},
      // The standard vectors, padded as published.
      {"MY======", "f"},
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      // Nothing to decode is not an error.
      {"", ""},
      {" \t\n", ""},
      {"========", ""},
      {" = =" + utf8(0x3000), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base32_text(c.text), c.plain) << c.text;
}

TEST(Base32, DropsExactlyTheUnicodeWhiteSpaceCharacters) {
  std::vector<char32_t> white = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Adds the run of typographic spaces from U+2000 to U+200A to the single characters listed
  // above.
  for (char32_t c = 0x2000; c <= 0x200A; ++c) white.push_back(c);
  for (char32_t c : white) {
    // The character stands once between symbols and once at the end, so both places are covered.
    // It is cast for the message because C++20 refuses to stream a char32_t to a narrow stream.
    EXPECT_EQ(base32_text("MZXW" + utf8(c) + "6YTBOI" + utf8(c)), "foobar") << std::hex << unsigned(c);
  }
  // Look-alikes outside the White_Space set stay in the text as symbols of their own.
  for (char32_t c : {0x200B, 0x180E, 0xFEFF, 0x2060}) {
    // With the extra character the text has eight, a permitted length, so the error must come from
    // the symbol check at index 4. Had it been dropped, the remaining seven would have passed the
    // length check as well.
    EXPECT_EQ(base32_text("MZXW" + utf8(c) + "YTB"), "error: invalid symbol at 4") << std::hex << unsigned(c);
  }
}

TEST(Base32, ReportsTheFirstFailureWithItsPositionInTheCleanedText) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Lengths of 1, 3 and 6 cannot occur: three symbols carry 15 bits, yet one byte needs just two
  // symbols. Length is taken after cleaning, so "MZX=====" counts as 3 and names index 2. Seven
  // letters and "é" make eight characters though nine bytes, so that row fails on the symbol and
  // not on the length. In "MZ" the "Z" is 25, binary 11001, whose last two bits lie beyond the
  // first byte and are not zero; "MY" ends in 11000 and passes.
  const Case cases[] = {
      // Lengths of 1, 3 and 6 modulo 8 name the last character; length is checked before symbols.
      {"M", "invalid length at 0"},
      {"MZX", "invalid length at 2"},
      {"MZXW6Y", "invalid length at 5"},
      {"MZXW6YTBM", "invalid length at 8"},
      {"MZXW6YTBMZX", "invalid length at 10"},
      {"MZXW6YTBMZXW6Y", "invalid length at 13"},
      {"MZX=====", "invalid length at 2"},
      {" m z x ", "invalid length at 2"},
      {"0", "invalid length at 0"},
      {"1AB", "invalid length at 2"},
      // Symbols outside the alphabet, the first one by position.
      {"MZXW0YTB", "invalid symbol at 4"},
      {"MZXW1YTB", "invalid symbol at 4"},
      {"MZXW8YTB", "invalid symbol at 4"},
      {"MZXW9YTB", "invalid symbol at 4"},
      {"MZ0W1YTB", "invalid symbol at 2"},
      {"mz xw 1y tb", "invalid symbol at 4"},
      {"MZXW6YT!", "invalid symbol at 7"},
      {"0Z", "invalid symbol at 0"},  // a bad symbol is met before the trailing bits
      // An "=" that is not at the end is a symbol, not padding.
      {"MZ=W6YTB", "invalid symbol at 2"},
      {"MY======MY", "invalid symbol at 2"},
      {"MZXW6Y=A", "invalid symbol at 6"},
      // Positions count characters of the cleaned text, not bytes of the input.
      {"MZ" + utf8(0xA0) + "XW1YTB", "invalid symbol at 4"},
      {"MZXW6YT" + utf8(0xE9), "invalid symbol at 7"},
      {utf8(0x3000) + utf8(0xE9) + "ZXW6YTB", "invalid symbol at 0"},
      // Each byte of malformed UTF-8 is a character of its own; an overlong no-break space is not blank.
      {std::string("MZXW\xE0\x82\xA0") + "B", "invalid symbol at 4"},
      {"MZXW6YT\xC2", "invalid symbol at 7"},
      {"MZXW6Y\xFF\xFE", "invalid symbol at 6"},
      // Bits of the last symbol that carry no data must be zero.
      {"MZ", "non-zero trailing bits at 1"},
      {"MZXR", "non-zero trailing bits at 3"},
      {"mzxr====", "non-zero trailing bits at 3"},
      {"MZXW7", "non-zero trailing bits at 4"},
      {"MZXW6YR", "non-zero trailing bits at 6"},
      {"MZXW6YTB MZ", "non-zero trailing bits at 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(base32_text(c.text), "error: " + std::string(c.error)) << c.text;
}

TEST(Base32, AgreesWithCoreutilsOnEveryTailLength) {
  std::mt19937 rng(4648);
  // Covers each remainder modulo 5, the number of bytes in a full Base32 group, and so each amount
  // of padding.
  for (std::size_t n = 0; n <= 40; ++n) {
    const auto b = random_bytes(n, rng);
    auto oracle = testing::run_command({"base32", "-w0"}, text_of(b));
    ASSERT_EQ(oracle.status, 0);
    std::string lower = oracle.out;
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF. Digits and "=" pass through unchanged.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& text : {oracle.out, lower}) {
      auto decoded = base32_decode(text);
      ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
      EXPECT_TRUE(decoded->equals(b)) << text;
    }
  }
}

// ---- UUIDs ----

TEST(Uuid, Version5MatchesTheKnownValue) {
  auto dns = uuid_from_text("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  // Version 5 derives the ID from a hash of namespace and name, so the same pair gives the same
  // text on each run and a constant can be expected.
  EXPECT_EQ(uuid_v5(*dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The name is hashed as given. A trailing dot, which means nothing to many users of host names,
  // makes another ID.
  EXPECT_NE(uuid_v5(*dns, "python.org."), uuid_v5(*dns, "python.org"));
}

TEST(Uuid, TextRoundTripsInLowerCaseAndRejectsOtherForms) {
  auto u = uuid_from_text("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(u);
  EXPECT_EQ(uuid_to_text(*u), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // The rows are empty, one digit short, one digit long, without hyphens, and of the right length
  // with a "g" at the end. They share one error text, which names no position.
  for (std::string_view bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c80",
                               "6ba7b8109dad11d180b400c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_EQ(error_of(uuid_from_text(bad)), "Invalid UUID text") << bad;
  }
}

TEST(Uuid, RandomIdsAreVersion4InLowerCaseAndDiffer) {
  auto first = random_uuid();
  auto second = random_uuid();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string& id : {*first, *second}) {
    // Must stop the test on failure, since the lines below index into the text.
    ASSERT_EQ(id.size(), 36u) << id;
    // Index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group. Its two top bits are the variant, binary 10, which leaves
    // the digits 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    auto parsed = uuid_from_text(id);
    ASSERT_TRUE(parsed) << id;
    // uuid_from_text also takes upper case, so parsing alone would not prove the form. Writing the
    // ID back in lower case and comparing does.
    EXPECT_EQ(uuid_to_text(*parsed), id) << "not the canonical lower-case form";
  }
}

}  // namespace
}  // namespace hollistern::codec
