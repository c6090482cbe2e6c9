// HKDF-SHA-256 against the published test cases, and its length limits.
#include "hollistern/crypto/hkdf.h"

#include <gtest/gtest.h>

#include <string>

#include "hollistern/codec.h"

namespace hollistern::crypto {
namespace {

Bytes hex(std::string_view text) { return codec::hex_decode(text).value(); }

TEST(Hkdf, MatchesPublishedCases) {
  // Both published cases use this same input key material and differ in salt and info.
  const Bytes ikm(22, 0x0b);
  // RFC 5869 test case 1.
  auto okm = hkdf_sha256(hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << okm.error().message();
  // The 42 bytes need two SHA-256 blocks, 32 bytes from the first and 10 from the second, so the
  // chaining between blocks and the final cut are both checked.
  EXPECT_EQ(codec::hex_encode(okm->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 5869 test case 3: empty salt and info.
  okm = hkdf_sha256({}, ikm, {}, 42);
  ASSERT_TRUE(okm) << okm.error().message();
  EXPECT_EQ(codec::hex_encode(okm->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, OutputIsAPrefixOfLongerOutputAndLengthIsBounded) {
  const Bytes ikm(32, 0x42);
  // The limit is 255 blocks of 32 bytes, or 8160, because the block counter is a single byte that
  // starts at 1.
  auto longest = hkdf_sha256({}, ikm, bytes_of("info"), kHkdfSha256MaxLength);
  auto short_one = hkdf_sha256({}, ikm, bytes_of("info"), 1);
  ASSERT_TRUE(longest && short_one);
  EXPECT_EQ(longest->size(), kHkdfSha256MaxLength);
  // The requested length does not enter the calculation, so a shorter output is the start of a
  // longer one.
  EXPECT_EQ(short_one->data()[0], longest->data()[0]);

  // These are the nearest lengths outside the range, 0 and 8161.
  for (std::size_t bad : {std::size_t{0}, kHkdfSha256MaxLength + 1}) {
    auto r = hkdf_sha256({}, ikm, {}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Failed to derive key: length must be 1 to 8160");
  }
}

}  // namespace
}  // namespace hollistern::crypto
