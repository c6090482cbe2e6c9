// ML-KEM-768 against known answers from an independent implementation (the fixture that
// scripts/make-mlkem-fixture.mjs writes), plus implicit rejection and input checks.
#include "hollistern/crypto/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hollistern/testing/support.h"

namespace hollistern::crypto::mlkem768 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Digits are taken in pairs, and an odd one at the end is ignored: "abc" gives the single byte
// 0xab.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    // The high half goes first and both halves are written, so 0x0f becomes "0f" and the text is
    // always twice as long as the input.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  // The null length pointer is allowed because SHA-256 writes exactly 32 bytes, which the array
  // holds.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
  return to_hex(digest);
}

// The implicit-rejection secret computed directly: SHAKE256(z ‖ c) to 32 bytes, z being the secret
// key's last 32 bytes.
Bytes rejection_secret(std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> ciphertext) {
  // The key must have at least 32 bytes. For a full 2400-byte key this copies bytes 2368 to 2399.
  Bytes input(secret_key.end() - 32, secret_key.end());
  input.insert(input.end(), ciphertext.begin(), ciphertext.end());
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
  // SHAKE has no fixed digest size, so the output length has to be passed here.
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The file is read and parsed at each call. A missing "cases" entry throws, which fails the
// calling test.
nlohmann::json fixture_cases() {
  return nlohmann::json::parse(testing::read_file(testing::source_dir() / "common/tests/fixtures/mlkem768_kat.json"))
      .at("cases");
}

KeyPair fixture_keys(const nlohmann::json& entry) {
  const Bytes seed = from_hex(entry.at("seed"));
  // The span takes its length from the constant and not from the buffer, so the fixture's seed
  // must hold at least that many bytes.
  return keygen_from_seed(std::span<const std::uint8_t, kSeedBytes>(seed.data(), kSeedBytes));
}

// The fixed message stands in for the random one, which makes the ciphertext and shared secret
// repeatable and so comparable with the fixture.
Result<Encapsulation> fixture_encapsulation(const nlohmann::json& entry, std::span<const std::uint8_t> public_key) {
  const Bytes message = from_hex(entry.at("message"));
  return encapsulate_from_message(public_key,
                                  std::span<const std::uint8_t, kMessageBytes>(message.data(), kMessageBytes));
}

TEST(MlKem768, MatchesKnownAnswers) {
  const auto cases = fixture_cases();
  // With an empty list the loop would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.at("seed").get<std::string>());
    const KeyPair keys = fixture_keys(entry);
    ASSERT_EQ(keys.public_key.size(), kPublicKeyBytes);
    ASSERT_EQ(keys.secret_key.size(), kSecretKeyBytes);
    EXPECT_EQ(sha256_hex(keys.public_key), entry.at("public_key_sha256"));
    EXPECT_EQ(sha256_hex(keys.secret_key.span()), entry.at("secret_key_sha256"));

    auto sent = fixture_encapsulation(entry, keys.public_key);
    ASSERT_TRUE(sent) << sent.error().chain();
    ASSERT_EQ(sent->ciphertext.size(), kCiphertextBytes);
    // An entry may leave out the full ciphertext, but its hash is required and is compared for
    // every case.
    if (entry.contains("ciphertext")) {
      EXPECT_EQ(to_hex(sent->ciphertext), entry.at("ciphertext"));
    }
    EXPECT_EQ(sha256_hex(sent->ciphertext), entry.at("ciphertext_sha256"));
    EXPECT_EQ(to_hex(sent->shared_secret.span()), entry.at("shared_secret"));

    // The receiver uses only the secret key and the ciphertext, and must reach the same published
    // secret as the sender.
    auto received = decapsulate(keys.secret_key.span(), sent->ciphertext);
    ASSERT_TRUE(received) << received.error().chain();
    EXPECT_EQ(to_hex(received->span()), entry.at("shared_secret"));
  }
}

TEST(MlKem768, TamperedCiphertextGivesTheImplicitRejectionSecret) {
  const auto entry = fixture_cases().at(0);
  const KeyPair keys = fixture_keys(entry);
  auto sent = fixture_encapsulation(entry, keys.public_key);
  ASSERT_TRUE(sent);
  // A change in the first u coefficient, in the middle, and in the last byte of v.
  for (const std::size_t position : {std::size_t{0}, kCiphertextBytes / 2, kCiphertextBytes - 1}) {
    SCOPED_TRACE(position);
    // A fresh copy for each position, so exactly one bit differs from the valid ciphertext each
    // time.
    Bytes tampered = sent->ciphertext;
    tampered[position] ^= 0x01;
    auto received = decapsulate(keys.secret_key.span(), tampered);
    // Tampering is not reported as an error. Decapsulation succeeds with a pseudorandom secret, so
    // a caller notices only when the two sides' secrets disagree.
    ASSERT_TRUE(received) << received.error().chain();
    // The expected value is computed from the tampered ciphertext, since each altered ciphertext
    // has its own rejection secret.
    EXPECT_EQ(to_hex(received->span()), to_hex(rejection_secret(keys.secret_key.span(), tampered)));
    EXPECT_FALSE(received->equals(sent->shared_secret.span()));
  }
}

TEST(MlKem768, RandomKeysRoundTripAndDiffer) {
  auto first = keygen();
  auto second = keygen();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->public_key, second->public_key);
  auto sent = encapsulate(first->public_key);
  ASSERT_TRUE(sent) << sent.error().chain();
  auto received = decapsulate(first->secret_key.span(), sent->ciphertext);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->equals(sent->shared_secret.span()));
  // A wrong but well-formed key behaves like a tampered ciphertext: the call succeeds and yields a
  // different secret.
  auto other = decapsulate(second->secret_key.span(), sent->ciphertext);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->equals(sent->shared_secret.span()));
}

TEST(MlKem768, RefusesInputsOfTheWrongLength) {
  const KeyPair keys = fixture_keys(fixture_cases().at(0));
  auto sent = encapsulate(keys.public_key);
  ASSERT_TRUE(sent);
  const std::span<const std::uint8_t> pk = keys.public_key;
  const std::span<const std::uint8_t> sk = keys.secret_key.span();
  const std::span<const std::uint8_t> ct = sent->ciphertext;
  Bytes longer_pk(pk.begin(), pk.end());
  longer_pk.push_back(0);
  // The content does not matter, because the empty public key passed with it is refused for its
  // length.
  const std::array<std::uint8_t, kMessageBytes> message{};

  // Generic, so it serves both result types. Returning "accepted" avoids reading an error that is
  // not there and makes a wrongly accepted input show up in the comparison.
  const auto message_of = [](const auto& r) { return r ? std::string("accepted") : r.error().message(); };
  EXPECT_EQ(message_of(encapsulate(pk.first(kPublicKeyBytes - 1))),
            "ML-KEM-768 public key must be 1184 bytes, not 1183");
  EXPECT_EQ(message_of(encapsulate(longer_pk)), "ML-KEM-768 public key must be 1184 bytes, not 1185");
  EXPECT_EQ(message_of(encapsulate_from_message({}, message)), "ML-KEM-768 public key must be 1184 bytes, not 0");
  EXPECT_EQ(message_of(decapsulate(sk.first(kSecretKeyBytes - 1), ct)),
            "ML-KEM-768 secret key must be 2400 bytes, not 2399");
  // Keys passed in the wrong place are caught by their length, here a public key of 1184 bytes
  // where the secret key belongs.
  EXPECT_EQ(message_of(decapsulate(pk, ct)), "ML-KEM-768 secret key must be 2400 bytes, not 1184");
  EXPECT_EQ(message_of(decapsulate(sk, ct.first(kCiphertextBytes - 1))),
            "ML-KEM-768 ciphertext must be 1088 bytes, not 1087");
  EXPECT_EQ(message_of(decapsulate(sk, sk)), "ML-KEM-768 ciphertext must be 1088 bytes, not 2400");
}

TEST(MlKem768, RefusesASecretKeyWhoseEmbeddedPublicKeyWasAltered) {
  const KeyPair keys = fixture_keys(fixture_cases().at(0));
  auto sent = encapsulate(keys.public_key);
  ASSERT_TRUE(sent);
  Bytes damaged(keys.secret_key.span().begin(), keys.secret_key.span().end());
  // The secret key begins with 1152 bytes of its own coefficients (3 * 384), then the public key,
  // its hash and the 32-byte rejection value. Offset 1157 is therefore byte 5 of the public key.
  // The total length stays right, so only the hash comparison can notice the change.
  damaged[1152 + 5] ^= 0x10;  // inside the embedded public key, which its stored hash covers
  auto received = decapsulate(damaged, sent->ciphertext);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message(), "ML-KEM-768 secret key is damaged: its public-key hash does not match");
}

// Writes `value` as the 12-bit coefficient `index` of the public key's t (two per three bytes).
void set_coefficient(Bytes& public_key, std::size_t index, std::uint16_t value) {
  // Finds the group of three bytes that holds the coefficient. Index 767 gives 383 * 3 = 1149, so
  // the last group ends at byte 1151. The value must fit in 12 bits.
  std::uint8_t* p = public_key.data() + index / 2 * 3;
  if (index % 2 == 0) {
    // An even index puts the low 8 bits in the first byte and the high 4 in the lower half of the
    // second. For 3329 (0xd01) these are 0x01 and 0xd. The mask keeps the upper half, which
    // belongs to the next coefficient.
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | (value >> 8));
  } else {
    // An odd index puts its low 4 bits in the upper half of the shared byte and the high 8 in the
    // third. For 3329 these are 0x1 and 0xd0, and the even neighbour's bits stay.
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem768, EncapsulationChecksEveryCoefficientIsBelowQ) {
  const KeyPair keys = fixture_keys(fixture_cases().at(0));
  // Three polynomials of 256 coefficients make 768, so the last index is 767.
  constexpr std::size_t kCoefficients = 3 * 256;
  struct Case {
    std::size_t index;
    std::uint16_t value;
    bool accepted;
  };
  // The modulus q is 3329, so 3328 is the largest value allowed and 3329 the first one refused.
  // 4095 is the most that 12 bits can hold. Testing the first and last coefficients shows that the
  // check covers the whole vector, and the indexes use both the even and the odd packing.
  const Case cases[] = {
      {0, 3328, true},
      {0, 3329, false},
      {1, 4095, false},
      {kCoefficients - 1, 3328, true},
      {kCoefficients - 1, 3329, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.index) + " = " + ::testing::PrintToString(c.value));
    // Each case starts from the valid key again, so an earlier bad coefficient cannot cause a
    // later refusal.
    Bytes public_key = keys.public_key;
    set_coefficient(public_key, c.index, c.value);
    auto sent = encapsulate(public_key);
    EXPECT_EQ(sent.has_value(), c.accepted);
    // The second condition avoids reading an error when a bad key was accepted, which the line
    // above has already recorded as a failure.
    if (!c.accepted && !sent) {
      EXPECT_EQ(sent.error().message(), "ML-KEM-768 public key has a coefficient that is not below q");
    }
  }
}

}  // namespace
}  // namespace hollistern::crypto::mlkem768
