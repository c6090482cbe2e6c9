// The "master_seed_pin" value sealed under the PIN.
#include "crypto/pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollistern/codec.h"

namespace hollistern::enclave {
namespace {

TEST(MasterSeedPin, RoundTripAndRefusals) {
  const crypto::Bytes seed(32, 0x77);
  auto stored = seal_master_seed_pin(seed, "012345");
  ASSERT_TRUE(stored) << stored.error().message();
  auto raw = codec::base64_decode(*stored);
  ASSERT_TRUE(raw);
  // The 32-byte seed keeps its length when sealed and gains 45 bytes around it, 77 in all.
  EXPECT_EQ(raw->size(), 16 + 1 + 12 + 32 + 16);  // salt ‖ version-1 blob of the seed
  // Index 16 is the first byte after the salt.
  EXPECT_EQ((*raw)[16], 0x01);

  auto back = open_master_seed_pin(*stored, "012345");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->equals(seed));

  // One digit off gives another key, so a wrong PIN shows up as a failed decryption and has no
  // message of its own.
  EXPECT_EQ(open_master_seed_pin(*stored, "012346").error().message(),
            "Invalid master_seed_pin value: Decryption failed (tampered data?): Decryption failed");
  // Valid Base64, but shorter than the 77 bytes a sealed seed takes, so the length is reported.
  EXPECT_EQ(open_master_seed_pin(codec::base64_encode(crypto::Bytes(40, 1)), "012345").error().message(),
            "Invalid master_seed_pin value: too short (40 bytes)");
  EXPECT_EQ(open_master_seed_pin("!!!!", "012345").error().message(),
            "Invalid master_seed_pin value: Invalid Base64: non-alphabet character at position 0");
}

}  // namespace
}  // namespace hollistern::enclave
