// The UTF-8 helpers: lower-casing must be the same on every machine, since derived passwords and
// duplicate detection depend on it; Python's str.lower() is the independent oracle.
#include "hollistern/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollistern/testing/support.h"

namespace hollistern::text {
namespace {

TEST(LowerCase, SpecialAndContextualMappings) {
  struct Case {
    std::string input;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"Alice", "alice"},
      {"ÄÖÜ ẞ", "äöü ß"},
      {"\u0130stanbul", "i\u0307stanbul"},  // capital I with dot keeps its dot
      {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},  // final sigma at each word's end
      {"Σ", "σ"},  // no cased letter before it
      {"ΑΣ\u0301Β", "ασ\u0301β"},  // an ignorable mark does not end the word
      {"\xFF\xC0 A", "\xFF\xC0 a"},  // malformed bytes stay as they are
      {"𐐀", "𐐨"},  // outside the Basic Multilingual Plane
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.input), c.lower) << c.input;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(" \t\u3000a b\u00A0\n"), "a b");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not white space
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
}

TEST(Trim, RemovesAsciiBlanksAtBothEndsOnly) {
  EXPECT_EQ(trim_ascii_blanks(" \t\v\f{\"a\": 1}\r\n"), "{\"a\": 1}");
  EXPECT_EQ(trim_ascii_blanks("\u00A0x\u00A0"), "\u00A0x\u00A0");  // no Unicode white space
  EXPECT_EQ(trim_ascii_blanks(" \r\n "), "");
  EXPECT_EQ(trim_ascii_blanks(""), "");
}

TEST(LowerCase, AgreesWithPythonOnEveryLetterOfTheBasicPlane) {
  std::string all;
  for (char32_t c = 0x20; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // A blank between characters keeps final-sigma context from reaching across them.
    all += testing::utf8(c);
    all += ' ';
  }
  const auto python =
      testing::run_command({"python3", "-c", "import sys; sys.stdout.write(sys.stdin.read().lower())"}, all);
  ASSERT_EQ(python.status, 0);
  const std::string ours = to_lower_unicode(all);
  // Python's tables may be one Unicode version older: compare character by character and allow
  // only characters Python does not know yet (it leaves them unchanged).
  std::size_t differences = 0;
  for (std::size_t i = 0, j = 0; i < ours.size() && j < python.out.size();) {
    const Utf8Char a = next_utf8(ours, i);
    const Utf8Char b = next_utf8(python.out, j);
    if (a.code != b.code) ++differences;
    i += a.size;
    j += b.size;
  }
  EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace hollistern::text
