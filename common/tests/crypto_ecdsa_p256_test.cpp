// ECDSA P-256: the published deterministic-nonce vectors (exact r, s and DER), the DER encoder's
// minimal integers, key range checks, and verification by the second library.
#include "hollistern/crypto/ecdsa_p256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"

namespace hollistern::crypto {
namespace {

using codec::hex_encode;

// This also runs while the namespace-scope private key is initialised, before any test starts, so
// a malformed literal there would fail outside any test.
Bytes hex(std::string_view text) { return codec::hex_decode(text).value(); }

// RFC 6979 appendix A.2.5.
const Bytes kPrivateKey = hex("c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990");
// Affine coordinates of the public point that belongs to the private key above, 32 bytes each,
// big-endian.
constexpr char kX[] = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr char kY[] = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The group order n.
constexpr char kOrder[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// The integers r and s are given at their fixed width of 32 bytes, and the DER form wraps the same
// two values. In the "sample" case each takes 2 + 33 bytes, so the sequence length is 70 (0x46).
// In the "test" case s needs no extra byte, which gives 35 + 34 = 69 (0x45).
struct SigningCase {
  const char* message;
  const char* r;
  const char* s;
  const char* der;
};
// "sample" has both integers with the top bit set (each gets a 0x00), and an s above n/2 that must
// stay as it is; "test" has an s that needs no padding.
const SigningCase kSigningCases[] = {
    {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8",
     "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
     "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083",
     "3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
     "0220019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

// First in the file so that, run alone or in order, it is also what sets libgcrypt up: many threads
// racing into the one-time set-up and the shared secure memory must still agree with the vector.
TEST(EcdsaP256, ConcurrentSigningFromFirstUseAgrees) {
  constexpr int kThreads = 8;
  constexpr int kSignaturesEach = 4;
  // Sized in full before any thread starts, so the vector never reallocates and each thread writes
  // only its own elements without a lock.
  std::vector<std::string> results(kThreads * kSignaturesEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&results, t] {
      for (int i = 0; i < kSignaturesEach; ++i) {
        auto der = p256_sign(kPrivateKey, bytes_of(kSigningCases[0].message));
        // Thread 2 on its last round writes slot 2 * 4 + 3 = 11. A failure is stored as its error
        // text, so the comparison after the join shows the reason.
        results[t * kSignaturesEach + i] = der ? hex_encode(*der) : der.error().chain();
      }
    });
  }
  // Joining comes first because it makes the threads' writes visible here, and because destroying
  // a thread that is still joinable ends the program.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, kSigningCases[0].der);
}

TEST(EcdsaP256, PublicKeyMatchesPublishedPoint) {
  auto key = p256_public_key(kPrivateKey);
  ASSERT_TRUE(key) << key.error().chain();
  EXPECT_EQ(key->encoded[0], kP256UncompressedForm);
  EXPECT_EQ(hex_encode(key->x()), kX);
  EXPECT_EQ(hex_encode(key->y()), kY);
  // The whole encoding is the form byte 04, then x, then y: 65 bytes in all. This also catches a
  // gap or overlap that separate checks of the parts could miss.
  EXPECT_EQ(hex_encode(key->encoded), std::string("04") + kX + kY);
}

TEST(EcdsaP256, SignaturesMatchPublishedVectorsAndVerify) {
  const auto public_key = p256_public_key(kPrivateKey).value();
  for (const auto& c : kSigningCases) {
    SCOPED_TRACE(c.message);
    const auto digest = sha256(bytes_of(c.message)).value();
    // The raw form keeps both integers at fixed width, so a mismatch here points to the signing
    // itself and not to the DER encoding.
    auto raw = p256_sign_digest_raw(kPrivateKey, digest);
    ASSERT_TRUE(raw) << raw.error().chain();
    EXPECT_EQ(hex_encode(raw->r), c.r);
    EXPECT_EQ(hex_encode(raw->s), c.s);

    auto der = p256_sign(kPrivateKey, bytes_of(c.message));
    ASSERT_TRUE(der) << der.error().chain();
    EXPECT_EQ(hex_encode(*der), c.der);
    // Two separate signatures can be equal only because the nonce is derived from the key and the
    // digest. It also shows that signing a message means signing its SHA-256 digest.
    EXPECT_EQ(*der, p256_sign_digest(kPrivateKey, digest).value());
    EXPECT_TRUE(p256_verify(public_key.encoded, bytes_of(c.message), *der));
  }
}

TEST(EcdsaP256, VerifyRefusesChangesAndMalformedInput) {
  const auto public_key = p256_public_key(kPrivateKey).value();
  const Bytes der = p256_sign(kPrivateKey, bytes_of("sample")).value();
  Bytes flipped = der;
  // The last DER byte is the low byte of s (a8 becomes a9), so the structure still parses and only
  // the value of s is wrong.
  flipped.back() ^= 0x01;
  auto off_curve = public_key.encoded;
  // This changes the lowest bit of y. For a given x only y and p - y lie on the curve, so the
  // altered point is on neither.
  off_curve.back() ^= 0x01;
  auto compressed_form = public_key.encoded;
  // The prefix 02 announces a compressed point, which is 33 bytes long, but the buffer still has
  // 65.
  compressed_form[0] = 0x02;

  EXPECT_FALSE(p256_verify(public_key.encoded, bytes_of("samplE"), der));
  EXPECT_FALSE(p256_verify(public_key.encoded, bytes_of("sample"), flipped));
  EXPECT_FALSE(p256_verify(off_curve, bytes_of("sample"), der));
  EXPECT_FALSE(p256_verify(compressed_form, bytes_of("sample"), der));
  EXPECT_FALSE(p256_verify(public_key.encoded, bytes_of("sample"), {}));
}

TEST(EcdsaP256, DerIntegersAreMinimal) {
  // Here r holds 64 hex digits, the full 32 bytes, so the encoder has to do all the trimming and
  // padding itself.
  struct Case {
    const char* name;
    std::string r;
    std::string r_der;  // the INTEGER for r; s is 1 in every case
  };
  const Case cases[] = {
      {"zero keeps one byte", std::string(64, '0'), "020100"},
      {"leading zeros dropped", "00007f" + std::string(58, 'f'), "021e7f" + std::string(58, 'f')},
      {"dropped zeros expose the top bit", "0080" + std::string(60, '0'), "02200080" + std::string(60, '0')},
      {"full width, top bit clear", "01" + std::string(62, '0'), "022001" + std::string(62, '0')},
  };
  // For "leading zeros dropped", two of the 32 bytes go, so the INTEGER has length 30 (0x1e) and
  // takes 32 bytes with its header. The 3 bytes for s make 35, and the expected text starts with
  // 3023. In the next case dropping the zero would leave 0x80 in front, which reads as negative,
  // so one zero byte stays and the length is 32.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EcdsaSignature signature;
    const Bytes r = hex(c.r);
    std::copy(r.begin(), r.end(), signature.r.begin());
    // The integers are big-endian, so setting the last byte makes s equal to 1 as long as the
    // other bytes are zero.
    signature.s.back() = 1;
    const std::string body = c.r_der + "020101";
    // One length byte is enough here, because DER uses the short form for lengths below 128 and
    // the longest body is 37 bytes.
    const std::string length = hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(body.size() / 2)});
    EXPECT_EQ(hex_encode(ecdsa_der_encode(signature)), "30" + length + body);
  }
}

TEST(EcdsaP256, PrivateKeyOutsideRangeOrSizeFails) {
  Bytes order_minus_one = hex(kOrder);
  // The order ends in 0x51, so the subtraction needs no borrow. The result, n - 1, is the largest
  // valid private key.
  order_minus_one.back() -= 1;
  EXPECT_TRUE(p256_public_key(order_minus_one));

  // The digest has the right size, so a refusal in the loop can only come from the key.
  const Bytes digest(kP256DigestSize, 0x5a);
  // Zero and n are the values just outside the valid range 1 to n - 1, and all 0xff bytes lie
  // above n. The last key would be in range as a number and is wrong only in its length of 31
  // bytes.
  for (const Bytes& bad : {Bytes(kP256PrivateKeySize, 0), hex(kOrder), Bytes(kP256PrivateKeySize, 0xff),
                           Bytes(kP256PrivateKeySize - 1, 0x01)}) {
    auto key = p256_public_key(bad);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "Failed to derive P-256 public key");
    auto signature = p256_sign_digest(bad, digest);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), "Failed to sign with P-256");
  }
  // The reverse check: the key is good and the digest is one byte short.
  EXPECT_FALSE(p256_sign_digest(kPrivateKey, Bytes(kP256DigestSize - 1, 0)));
}

}  // namespace
}  // namespace hollistern::crypto
