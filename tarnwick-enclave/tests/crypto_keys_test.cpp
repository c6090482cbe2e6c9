// The derivations from the answers and the pepper, checked against the b3sum and argon2 command-line
// tools as independent implementations, and the pepper's normal form.
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/testing/support.h"

namespace hollistern::enclave {
namespace {

using testing::utf8;

// Answers of their own, chosen so that the byte layout of the key material shows.
PassphraseData sample_answers() {
  PassphraseData answers;
  answers.isbn = "978-3-16-148410-0";
  answers.page1 = 0x1234;  // distinct bytes show the little-endian order
  // 345 is 0x0159, so this page shows as the bytes 59 01 in the expected key material.
  answers.page2 = 345;
  answers.template1 = "{username}.{site}";
  answers.template2 = "#{site}!";
  // Set to a recognisable text so that a leak of this field into the key material would break the
  // byte comparison in AnswersBytes.
  answers.default_username = "not part of the answers";
  return answers;
}

// Exactly six words, the fewest a pepper may have, with single spaces between them. It is
// therefore its own normal form, and the argon2 tool can be given it unchanged.
constexpr std::string_view kPepper = "correct horse battery staple extra words";

// Copies by the length of the view and not up to a terminator, so the NUL separators inside the
// key material survive.
std::string text_of(const SecretBuffer& buffer) { return std::string(buffer.view()); }

// Runs the tool in its key-derivation mode with the material on standard input. The length counts
// bytes, so the returned text has twice as many hex digits; --no-names leaves the digest alone on
// its line, and the newline after it is cut off.
std::string b3sum_derive(std::string_view context, const SecretBuffer& material, std::size_t length) {
  const auto result = testing::run_command(
      {"b3sum", "--derive-key", std::string(context), "--no-names", "-l", std::to_string(length)}, text_of(material));
  EXPECT_EQ(result.status, 0);
  return result.out.substr(0, result.out.find('\n'));
}

TEST(AnswersBytes, LaysOutTheFieldsWithSeparatorsAndLittleEndianPages) {
  // The NULs are added as single characters because a string literal would end at the first one.
  // No separator stands between the two pages, whose width is fixed at two bytes, and none follows
  // template2. The total is 17 + 1 + 2 + 2 + 1 + 17 + 1 + 8 = 49 bytes.
  const std::string expected = std::string("978-3-16-148410-0") + '\0' + "\x34\x12" + "\x59\x01" + '\0' +
                               "{username}.{site}" + '\0' + "#{site}!";
  EXPECT_EQ(text_of(answers_bytes(sample_answers())), expected);
}

TEST(Pepper, NormalFormJoinsWordsSplitOnUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string normal;
  };
  // The last two inputs hold exactly six words under the rule they test. Splitting at U+200B would
  // give seven words and another text, and dropping the malformed bytes would leave five words and
  // a refusal.
  const std::vector<Case> cases = {
      {"one two three four five six", "one two three four five six"},
      {"  one\ttwo \n three\r\nfour\vfive\fsix  ", "one two three four five six"},
      // U+3000, U+00A0, U+0085, U+2028 and U+205F are white space.
      {"one\u3000two\u00A0three\u0085four\u2028five\u205Fsix", "one two three four five six"},
      // U+200B (zero width space) is not white space; malformed bytes count as word characters.
      {"one\u200Btwo a b c d e", "one\u200Btwo a b c d e"},
      {"\xFF\xFE a b c d e", "\xFF\xFE a b c d e"},
  };
  for (const auto& c : cases) {
    auto normal = normalise_pepper(c.input);
    ASSERT_TRUE(normal) << c.input;
    EXPECT_EQ(text_of(*normal), c.normal) << c.input;
  }
}

TEST(Pepper, SplitsOnExactlyTheWhiteSpaceCharacters) {
  // The whole White_Space set; it has no member above U+FFFF.
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
    // The character sits between a and b, so the pepper has seven words if it splits and six if it
    // does not. Both counts are accepted, which leaves the normal form as the sole difference to
    // check.
    const std::string pepper = "a" + utf8(c) + "b c d e f g";
    auto normal = normalise_pepper(pepper);
    const bool is_white = std::ranges::find(white, c) != white.end();
    ASSERT_TRUE(normal) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(text_of(*normal), is_white ? "a b c d e f g" : pepper) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Pepper, FewerThanSixWordsFails) {
  // Five words in plain and in untidy spacing, then no words at all. Runs of white space must not
  // count as empty words, or the second input would reach six.
  for (const std::string pepper : {"one two three four five", "  one\ttwo\u3000three four   five  ", "", " \t "}) {
    auto seed = derive_master_seed(pepper, sample_answers());
    ASSERT_FALSE(seed) << pepper;
    EXPECT_EQ(seed.error().message(), "Pepper must contain at least 6 words");
  }
}

TEST(MasterSeed, SpacingDoesNotMatterButPepperAndAnswersDo) {
  auto seed = derive_master_seed(kPepper, sample_answers());
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), kMasterSeedSize);

  // The same six words as kPepper with tabs, a newline, U+3000 and doubled spaces, so the seed
  // must come out identical.
  auto messy = derive_master_seed(" correct\thorse  battery\u3000staple\n extra   words ", sample_answers());
  ASSERT_TRUE(messy);
  EXPECT_TRUE(seed->equals(messy->span()));

  // One letter shorter but still six words, so this is a valid pepper with a different seed and
  // not a refusal.
  auto other_pepper = derive_master_seed("correct horse battery staple extra word", sample_answers());
  ASSERT_TRUE(other_pepper);
  EXPECT_FALSE(seed->equals(other_pepper->span()));

  PassphraseData other = sample_answers();
  other.page2 = 346;
  auto other_answers = derive_master_seed(kPepper, other);
  ASSERT_TRUE(other_answers);
  EXPECT_FALSE(seed->equals(other_answers->span()));
}

TEST(MasterSeed, MatchesBlake3AndArgon2Tools) {
  const SecretBuffer answers = answers_bytes(sample_answers());
  const SecretBuffer salt = master_seed_salt(sample_answers());
  // The salt depends on the answers alone: 16 bytes derived from their key material under a
  // context string of its own.
  EXPECT_EQ(codec::hex_encode(salt.span()), b3sum_derive("hollistern 2026-12 master seed salt v1", answers, 16));

  // The tool takes the salt as a raw argument, which may hold any byte but NUL.
  ASSERT_EQ(std::ranges::count(salt.span(), 0), 0) << "choose answers whose salt has no zero byte";
  // The tool reads the pepper from standard input. Its -m is a power of two in KiB, so 16 means
  // 65536 KiB, and -v 13 is the version in hex. These values must change together with those in
  // derive_master_seed.
  const auto tool = testing::run_command(
      {"argon2", text_of(salt), "-id", "-v", "13", "-m", "16", "-t", "3", "-p", "1", "-l", "32", "-r"},
      std::string(kPepper));
  ASSERT_EQ(tool.status, 0);
  auto seed = derive_master_seed(kPepper, sample_answers());
  ASSERT_TRUE(seed);
  // With -r the tool prints the bare hash as hex and ends the line, hence the added newline.
  EXPECT_EQ(codec::hex_encode(seed->span()) + "\n", tool.out);
}

TEST(StorageKey, MatchesBlake3ToolAndDependsOnTheAnswersOnly) {
  // Neither the pepper nor Argon2 takes part here, so the key can be had before a session is
  // unlocked.
  const SecretBuffer key = derive_keyring_key_v1(sample_answers());
  EXPECT_EQ(codec::hex_encode(key.span()),
            b3sum_derive("hollistern 2026-12 storage key v1", answers_bytes(sample_answers()), 32));

  PassphraseData same = sample_answers();
  // Both changed fields lie outside answers_bytes, so editing them must leave stored data readable
  // under the same key.
  same.default_username = "someone else";
  same.password_length = 30;
  EXPECT_TRUE(key.equals(derive_keyring_key_v1(same).span()));
  PassphraseData other = sample_answers();
  other.template2 += "x";
  EXPECT_FALSE(key.equals(derive_keyring_key_v1(other).span()));
}

TEST(Fingerprint, IsUpperCaseHexOfTheFirstEightDerivedBytesInFourGroups) {
  std::string hex = b3sum_derive("hollistern 2026-12 fingerprint v1", answers_bytes(sample_answers()), 8);
  // The tool prints lower-case digits. The parameter is unsigned char because toupper is undefined
  // for negative values.
  std::ranges::transform(hex, hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string expected =
      hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12);
  EXPECT_EQ(verification_fingerprint(sample_answers()), expected);
  // Eight bytes give 16 digits, and three hyphens bring the text to 19 characters.
  EXPECT_EQ(expected.size(), 19u);
}

TEST(SeedCheck, IsLowerCaseHexOfTheFirstSixteenBytesDerivedFromTheSeed) {
  const SecretBuffer seed(crypto::Bytes(kMasterSeedSize, 0xA5));
  const std::string check = seed_check(seed.span());
  EXPECT_EQ(check, b3sum_derive("hollistern 2026 seed check v1", seed, 16));
  EXPECT_EQ(check.size(), 32u);
  // 0xA4 differs from 0xA5 in the lowest bit of each byte, and the check must still change.
  EXPECT_NE(seed_check(crypto::Bytes(kMasterSeedSize, 0xA4)), check);
}

}  // namespace
}  // namespace hollistern::enclave
