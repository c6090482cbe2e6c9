// SHA and HMAC known answers from the published test cases, the empty key, and the comparison helper.
#include "hollistern/crypto/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "hollistern/codec.h"

namespace hollistern::crypto {
namespace {

using codec::hex_encode;

TEST(Hash, DigestsMatchKnownAnswers) {
  EXPECT_EQ(hex_encode(sha1(bytes_of("abc")).value()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha256(bytes_of("abc")).value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty view is a message of length zero, not a missing input, and has its own well-known
  // digest.
  EXPECT_EQ(hex_encode(sha256({}).value()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha512(bytes_of("abc")).value()),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// Key and data are strings built with explicit lengths, so they can hold raw bytes. The 131-byte
// key is longer than the block of SHA-256 (64) and of SHA-512 (128), so HMAC must first hash it
// down for both.
struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  const char* sha1;  // null where the published case gives none
  const char* sha256;
  const char* sha512;
};

// RFC 2202 (SHA-1) and RFC 4231 (SHA-2) cases 1, 2 and 6, plus the empty key and message, which
// must not be read as "no key".
const HmacCase kHmacCases[] = {
    {"short key", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"text key", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {"key longer than a block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     nullptr, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {"empty key and message", "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
     "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad",
     "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac673"
     "0c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47"},
};

TEST(Hash, HmacsMatchPublishedCases) {
  for (const auto& c : kHmacCases) {
    SCOPED_TRACE(c.name);
    // The null pointer has to be tested before the comparison, which would otherwise build its
    // expected value from it.
    if (c.sha1 != nullptr) {
      EXPECT_EQ(hex_encode(hmac_sha1(bytes_of(c.key), bytes_of(c.data)).value()), c.sha1);
    }
    EXPECT_EQ(hex_encode(hmac_sha256(bytes_of(c.key), bytes_of(c.data)).value()), c.sha256);
    EXPECT_EQ(hex_encode(hmac_sha512(bytes_of(c.key), bytes_of(c.data)).value()), c.sha512);
  }
}

// A kept key gives the published MACs at every call, whatever came before: each call starts afresh.
TEST(Hash, AKeptHmacKeyGivesTheSameMacsCallAfterCall) {
  for (const auto& c : kHmacCases) {
    SCOPED_TRACE(c.name);
    // Built once per case and kept for all the calls below. Making it anew inside the loop would
    // hide any state that one call leaves for the next.
    const HmacSha256Key key(bytes_of(c.key));
    // The first round shows the key works when fresh. The second and third would fail if the
    // unrelated message had left anything behind in the key.
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(hex_encode(key.mac(bytes_of(c.data)).value()), c.sha256) << call;
      // Only success is checked here, as the call is there to put a different message through the
      // same key.
      EXPECT_TRUE(key.mac(bytes_of("something else in between")));
    }
  }
}

// This covers results only, not timing.
TEST(Hash, ConstantTimeEqualComparesLengthAndEveryByte) {
  const std::uint8_t a[] = {1, 2, 3, 4};
  // Only the final byte differs, so a comparison that stopped one byte early would wrongly report
  // equality.
  const std::uint8_t last_differs[] = {1, 2, 3, 5};
  // This is a true prefix of the first array. Comparing just the common length would call them
  // equal, so the lengths must count too.
  const std::uint8_t shorter[] = {1, 2, 3};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, last_differs));
  EXPECT_FALSE(constant_time_equal(a, shorter));
  // Two empty inputs are equal, with no bytes to compare.
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace hollistern::crypto
