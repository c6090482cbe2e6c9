// Ed25519 against the published empty-message vector, by seed and by kept pair, and verification's
// refusals.
#include "hollistern/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "hollistern/codec.h"

namespace hollistern::crypto {
namespace {

Bytes hex(std::string_view text) { return codec::hex_decode(text).value(); }

// RFC 8032 section 7.1, TEST 1.
const Bytes kSeed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
constexpr char kPublicKey[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// A signature is 64 bytes, the encoded point R followed by the scalar S, each 32 bytes.
constexpr char kSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

TEST(Ed25519, PublishedVectorWithEmptyMessage) {
  auto pair = ed25519_key_pair(kSeed);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(pair->seed.equals(kSeed));
  EXPECT_EQ(codec::hex_encode(pair->public_key), kPublicKey);
  EXPECT_EQ(codec::hex_encode(ed25519_public_key(kSeed).value()), kPublicKey);

  // An empty message is valid input and still gives a full signature.
  auto signature = ed25519_sign(kSeed, {});
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(codec::hex_encode(*signature), kSignature);
  EXPECT_TRUE(ed25519_verify(pair->public_key, {}, *signature));

  // The kept pair signs exactly as its seed does.
  auto by_pair = ed25519_sign(*pair, {});
  ASSERT_TRUE(by_pair) << by_pair.error().message();
  EXPECT_EQ(codec::hex_encode(*by_pair), kSignature);
  // Ed25519 derives its nonce from the seed and the message, so two separate calls can be compared
  // for equality.
  EXPECT_EQ(ed25519_sign(*pair, bytes_of("message")), ed25519_sign(kSeed, bytes_of("message")));
}

TEST(Ed25519, VerifyRefusesAnyChange) {
  const auto public_key = ed25519_public_key(kSeed).value();
  const auto signature = ed25519_sign(kSeed, bytes_of("message")).value();
  // The untouched signature has to verify first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(ed25519_verify(public_key, bytes_of("message"), signature));

  auto flipped = signature;
  // Byte 10 lies in the first half, so R changes while S stays as it was.
  flipped[10] ^= 0x01;
  auto other_key = public_key;
  // The changed bytes may not decode to a point at all or may give a different key. Verification
  // must answer false either way.
  other_key[0] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(public_key, bytes_of("messagE"), signature));
  EXPECT_FALSE(ed25519_verify(public_key, bytes_of("message"), flipped));
  EXPECT_FALSE(ed25519_verify(other_key, bytes_of("message"), signature));
  // The contents are right but one byte is cut off, first from the 32-byte key and then from the
  // 64-byte signature. Both must be refused by length.
  EXPECT_FALSE(ed25519_verify(ByteView(public_key).first(31), bytes_of("message"), signature));
  EXPECT_FALSE(ed25519_verify(public_key, bytes_of("message"), ByteView(signature).first(63)));
}

TEST(Ed25519, WrongSeedSizeFails) {
  // The seed must be exactly 32 bytes. Sizes on both sides are tried, 31 here and 33 for the key
  // pair below.
  auto r = ed25519_sign(Bytes(31, 0), bytes_of("m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to sign with Ed25519");
  EXPECT_FALSE(ed25519_key_pair(Bytes(33, 0)));
  // A pair built by hand skips the size check in key generation, so signing with a pair has to
  // check the seed again.
  EXPECT_FALSE(ed25519_sign(Ed25519KeyPair{SecretBuffer(Bytes(31, 0)), {}}, bytes_of("m")));
}

}  // namespace
}  // namespace hollistern::crypto
