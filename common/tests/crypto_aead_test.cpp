// ChaCha20-Poly1305: the published AEAD vector through the associated-data layer that the public calls
// wrap, the no-AAD round trip, and rejection of every kind of tampering with one fixed error text.
#include "hollistern/crypto/aead.h"

#include <gtest/gtest.h>

#include <string>

#include "hollistern/codec.h"

namespace hollistern::crypto {
namespace {

// The decoded result is unwrapped without a check, so pass only well-formed literals with an even
// number of hex digits.
Bytes hex(std::string_view text) { return codec::hex_decode(text).value(); }

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  // Key, nonce and associated data must stay together with the plaintext below: changing a byte of
  // any one of them changes the expected output.
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("070000004041424344454647");
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The ciphertext is as long as the plaintext, 114 bytes, and the 16-byte tag follows it, so the
  // whole string is 260 hex digits for 130 bytes.
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // the tag
};

TEST(Aead, PublishedVectorSealsAndOpens) {
  const Rfc8439 v;
  auto sealed = detail::aead_seal_with_ad(v.key, v.nonce, v.aad, bytes_of(v.plaintext));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(codec::hex_encode(*sealed), v.sealed_hex);

  // Opening needs the same associated data as sealing, because the tag covers it even though it is
  // not part of the sealed bytes.
  auto opened = detail::aead_open_with_ad(v.key, v.nonce, v.aad, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), v.plaintext);

  // The public calls authenticate no associated data, so the same bytes must not open there.
  EXPECT_FALSE(aead_open(v.key, v.nonce, *sealed));
}

TEST(Aead, RoundTripWithoutAssociatedDataIncludingEmptyPlaintext) {
  const Rfc8439 v;
  // The empty string comes first: its sealed form is the tag alone, which opening must accept as a
  // valid message of length zero.
  for (const std::string& text : {std::string(), v.plaintext}) {
    auto sealed = aead_seal(v.key, v.nonce, bytes_of(text));
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->size(), text.size() + kAeadTagSize);
    // With key and nonce fixed the cipher is deterministic, so the public call and the inner layer
    // given empty associated data can be compared byte for byte.
    EXPECT_EQ(*sealed, detail::aead_seal_with_ad(v.key, v.nonce, {}, bytes_of(text)).value());
    auto opened = aead_open(v.key, v.nonce, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), text);
  }
}

TEST(Aead, TamperingFailsWithOneText) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, bytes_of(v.plaintext)).value();
  ASSERT_EQ(sealed.size(), v.plaintext.size() + kAeadTagSize);
  Bytes tag_flipped = sealed;
  // The tag comes last, so this index is 114 + 16 - 1 = 129, the final byte of the message.
  tag_flipped[v.plaintext.size() + kAeadTagSize - 1] ^= 0x01;
  Bytes ciphertext_flipped = sealed;
  ciphertext_flipped[0] ^= 0x80;
  // These 15 bytes cannot hold even a tag, so opening has to refuse them by length before it
  // splits off a ciphertext.
  const Bytes truncated(sealed.begin(), sealed.begin() + kAeadTagSize - 1);
  Bytes other_key = v.key;
  other_key[0] ^= 0x01;
  Bytes other_nonce = v.nonce;
  other_nonce[11] ^= 0x01;

  // The buffers are held by reference, so each case must name one that outlives the loop, as the
  // locals here do.
  struct Case {
    const char* name;
    const Bytes& key;
    const Bytes& nonce;
    const Bytes& sealed;
  };
  // One byte under the key size. Even a wrong size must give the same text as a failed tag.
  const Bytes short_key(kAeadKeySize - 1, 0);
  for (const Case& c :
       {Case{"tag flipped", v.key, v.nonce, tag_flipped},
        Case{"ciphertext flipped", v.key, v.nonce, ciphertext_flipped},
        Case{"shorter than a tag", v.key, v.nonce, truncated}, Case{"other key", other_key, v.nonce, sealed},
        Case{"other nonce", v.key, other_nonce, sealed}, Case{"short key", short_key, v.nonce, sealed}}) {
    auto opened = aead_open(c.key, c.nonce, c.sealed);
    // This must stop the test on success, since the next line reads an error that exists only
    // after a failure.
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), kDecryptionFailed) << c.name;
  }
}

TEST(Aead, SealRejectsWrongSizes) {
  const Rfc8439 v;
  // Each call has just one wrong size, one byte too many for the key and then one too few for the
  // nonce. The empty plaintext is itself valid, so it cannot be the cause of the refusal.
  EXPECT_FALSE(aead_seal(Bytes(kAeadKeySize + 1, 0), v.nonce, {}));
  EXPECT_FALSE(aead_seal(v.key, Bytes(kAeadNonceSize - 1, 0), {}));
}

}  // namespace
}  // namespace hollistern::crypto
