// Version-1 and version-2 blobs and the stored form: round trips, the exact texts of every refusal,
// and that a damaged or foreign blob never opens.
#include "crypto/blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollistern/codec.h"

namespace hollistern::enclave {
namespace {

namespace mlkem = crypto::mlkem768;

crypto::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }
crypto::Bytes storage_key() { return crypto::Bytes(32, 0x42); }
// A version byte followed by filler that is no real ciphertext, for checks that look at the first
// byte and the length. The size must be at least 1.
crypto::Bytes blob_of(std::uint8_t first, std::size_t size) {
  crypto::Bytes out(size, 0xAB);
  out[0] = first;
  return out;
}
// Works on its own copy, so the caller's blob stays intact for other cases. The data must not be
// empty; in a real blob the last byte belongs to the authentication tag.
crypto::Bytes flip_last_bit(crypto::Bytes data) {
  data.back() ^= 0x01;
  return data;
}

// Generated once and kept for the whole run: separate calls must return the same pair, or the
// public key used to seal would not match the secret key used to open.
const mlkem::KeyPair& kem_keys() {
  static const mlkem::KeyPair keys = *mlkem::keygen();
  return keys;
}

TEST(Blob, Version1RoundTripAndLayout) {
  for (const std::string& plaintext :
       std::vector<std::string>{"", "{\"site\":\"example.com\"}", std::string(5000, 'x')}) {
    auto blob = encrypt_blob(storage_key(), bytes(plaintext));
    ASSERT_TRUE(blob);
    // The ciphertext is as long as the plaintext, so an empty plaintext gives a blob of exactly
    // the minimum size and 5000 characters add 5000 bytes.
    EXPECT_EQ(blob->size(), kMinV1BlobSize + plaintext.size());
    EXPECT_EQ((*blob)[0], kBlobVersion1);
    auto opened = decrypt_blob(storage_key(), *blob);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), plaintext);
  }
  // A fresh nonce each time: the same plaintext never gives the same blob.
  EXPECT_NE(*encrypt_blob(storage_key(), bytes("same")), *encrypt_blob(storage_key(), bytes("same")));
}

TEST(Blob, DecryptRefusesWithExactTexts) {
  const crypto::Bytes good = *encrypt_blob(storage_key(), bytes("secret"));
  crypto::Bytes wrong_key(32, 0x43);
  struct Case {
    std::string name;
    crypto::ByteView key;
    crypto::Bytes data;
    std::string text;
  };
  // Length and JSON are judged before the version: 28 bytes with a correct version byte are "not
  // encrypted", while 29 bytes with version 7 get as far as the version error. Both JSON texts are
  // longer than 28 bytes, so it is their first character, not their size, that gives them away.
  const std::vector<Case> cases = {
      {"28 bytes", storage_key(), blob_of(kBlobVersion1, 28), "not encrypted"},
      {"empty", storage_key(), {}, "not encrypted"},
      {"JSON object", storage_key(), bytes("{\"a very long json value\": \"here it is\"}"), "not encrypted"},
      {"JSON array", storage_key(), bytes("[\"a very long json array value\", 1, 2, 3]"), "not encrypted"},
      {"flipped tag bit", storage_key(), flip_last_bit(good), "Decryption failed (tampered data?): Decryption failed"},
      {"wrong key", wrong_key, good, "Decryption failed (tampered data?): Decryption failed"},
      {"version 2", storage_key(), blob_of(kBlobVersion2, 2000),
       "V2 encrypted data cannot be opened without the ML-KEM-768 secret key"},
      {"version 7", storage_key(), blob_of(0x07, 29), "Unknown keyring encryption version: 7"},
      {"version 255", storage_key(), blob_of(0xFF, 100), "Unknown keyring encryption version: 255"},
  };
  for (const auto& c : cases) {
    auto opened = decrypt_blob(c.key, c.data);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.text) << c.name;
  }
}

TEST(Blob, Version2RoundTripNeedsBothKeys) {
  const std::string plaintext = R"({"example.com":{"flags":1}})";
  auto blob = encrypt_v2_blob(storage_key(), kem_keys().public_key, bytes(plaintext));
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->size(), kMinV2BlobSize + plaintext.size());
  EXPECT_EQ((*blob)[0], kBlobVersion2);
  auto opened = decrypt_v2_blob(storage_key(), kem_keys().secret_key.span(), *blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), plaintext);

  // The storage key is bound in: the ML-KEM secret key alone does not open it, nor does another key pair.
  auto wrong_storage = decrypt_v2_blob(crypto::Bytes(32, 0x00), kem_keys().secret_key.span(), *blob);
  ASSERT_FALSE(wrong_storage);
  EXPECT_EQ(wrong_storage.error().message(), "Decryption failed (tampered data?): Decryption failed");
  // ML-KEM decapsulation with a foreign key yields an unrelated secret instead of an error, so the
  // refusal has to come from the authenticated decryption after it.
  const auto other = *mlkem::keygen();
  EXPECT_FALSE(decrypt_v2_blob(storage_key(), other.secret_key.span(), *blob));
}

TEST(StoredValue, RoundTripInBothVersions) {
  const std::string plaintext = R"({"usernames":[[0,"alice"]]})";
  for (const bool with_kem : {false, true}) {
    // Whether a public key is given is what selects the version: without one the value is sealed
    // as version 1, with one as version 2.
    const auto public_key = with_kem ? std::optional<crypto::ByteView>(kem_keys().public_key) : std::nullopt;
    auto text = encrypt_for_storage(storage_key(), bytes(plaintext), public_key);
    ASSERT_TRUE(text) << text.error().message();
    auto raw = codec::base64_decode(*text);
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[0], with_kem ? kBlobVersion2 : kBlobVersion1);
    // The ML-KEM secret key is passed in both rounds; a version 1 blob opens all the same, since
    // the version byte decides how the blob is treated.
    auto opened = decrypt_stored_blob_bytes(storage_key(), *raw, kem_keys().secret_key.span());
    ASSERT_TRUE(opened) << opened.error().message();
    // Two layers: the outer result says whether decoding failed, the inner optional whether there
    // was an encrypted value at all.
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->view(), plaintext);
  }
}

TEST(StoredValue, DecodeTable) {
  const crypto::Bytes v1 = *encrypt_blob(storage_key(), bytes("{}"));
  const crypto::Bytes v2 = *encrypt_v2_blob(storage_key(), kem_keys().public_key, bytes("{}"));
  const std::optional<crypto::ByteView> sk = kem_keys().secret_key.span();
  struct Case {
    std::string name;
    crypto::Bytes data;
    std::optional<crypto::ByteView> sk;
    std::string text;  // empty: succeeds with nothing (plain JSON)
  };
  // Unlike decrypt_blob, this function takes empty data and plain JSON as success with no value.
  // It also looks at the version before the length: three bytes with version 7 are an unknown
  // version, and ten bytes with version 1 count as damaged. The short version 2 row is one byte
  // below the minimum, so 1116 in its text puts kMinV2BlobSize at 1117.
  const std::vector<Case> cases = {
      {"empty", {}, sk, ""},
      {"plain object", bytes("{\"a\":1}"), sk, ""},
      {"plain array", bytes("[]"), sk, ""},
      {"v2 without SK", v2, std::nullopt, "V2 encrypted data found but Kyber SK is not available in keyring"},
      {"short v2", blob_of(kBlobVersion2, kMinV2BlobSize - 1), sk, "V2 data too short (1116 bytes)"},
      {"version 7", blob_of(0x07, 200), sk, "Unknown keyring encryption version: 7"},
      {"version 7, short", blob_of(0x07, 3), sk, "Unknown keyring encryption version: 7"},
      {"flipped v1 tag", flip_last_bit(v1), sk, "Decryption failed (tampered data?): Decryption failed"},
      {"flipped v2 tag", flip_last_bit(v2), sk, "Decryption failed (tampered data?): Decryption failed"},
      // Too short for a nonce and tag: damaged, not "not encrypted".
      {"truncated v1", blob_of(kBlobVersion1, 10), sk, "Decryption failed (tampered data?): Decryption failed"},
  };
  for (const auto& c : cases) {
    auto opened = decrypt_stored_blob_bytes(storage_key(), c.data, c.sk);
    if (c.text.empty()) {
      ASSERT_TRUE(opened) << c.name;
      EXPECT_FALSE(opened->has_value()) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().message(), c.text) << c.name;
    }
  }
}

TEST(KemSecretKey, WrapsUnderTheStorageKey) {
  auto stored = wrap_kem_secret_key(storage_key(), kem_keys().secret_key.span());
  ASSERT_TRUE(stored);
  auto raw = codec::base64_decode(*stored);
  ASSERT_TRUE(raw);
  // The secret key is wrapped as version 1, under the storage key alone: version 2 would need the
  // very key that is being unwrapped.
  EXPECT_EQ((*raw)[0], kBlobVersion1);
  auto back = unwrap_kem_secret_key(storage_key(), *stored);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->equals(kem_keys().secret_key.span()));

  EXPECT_EQ(unwrap_kem_secret_key(crypto::Bytes(32, 0), *stored).error().message(),
            "Invalid Kyber SK in keyring: Decryption failed (tampered data?): Decryption failed");
  // Refused while decoding the Base64, before any decryption; the prefix is the same at each stage
  // and the rest of the text names the cause.
  EXPECT_EQ(unwrap_kem_secret_key(storage_key(), "abc").error().message(),
            "Invalid Kyber SK in keyring: Invalid Base64: length 3 is not a multiple of 4");
  // Wrapping accepts a key of any length, here 100 bytes. The blob decrypts correctly, and only
  // the length check in unwrap_kem_secret_key turns it down.
  auto short_key = wrap_kem_secret_key(storage_key(), crypto::Bytes(100, 1));
  EXPECT_EQ(unwrap_kem_secret_key(storage_key(), *short_key).error().message(),
            "Invalid Kyber SK in keyring: wrong length (100 bytes)");
}

}  // namespace
}  // namespace hollistern::enclave
