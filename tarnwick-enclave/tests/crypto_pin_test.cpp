// The PIN made from the pages and the "master_seed_pin" value sealed under it.
#include "crypto/pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollistern/codec.h"

namespace hollistern::enclave {
namespace {

PassphraseData pages(std::uint16_t page1, std::uint16_t page2) {
  PassphraseData answers;
  answers.page1 = page1;
  answers.page2 = page2;
  return answers;
}

TEST(Pin, IsBothPagesAsThreeDigits) {
  struct Case {
    std::uint16_t page1, page2;
    std::string pin;
  };
  for (const auto& c : std::vector<Case>{{12, 345, "012345"}, {0, 0, "000000"}, {999, 7, "999007"}}) {
    auto pin = pin_from_pages(pages(c.page1, c.page2));
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->view(), c.pin);
  }
  for (const auto& [page1, page2] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1000, 1}, {1, 1000}, {65535, 0}}) {
    auto pin = pin_from_pages(pages(page1, page2));
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().message(), "Page numbers above 999 cannot form a PIN");
  }
}

TEST(MasterSeedPin, RoundTripAndRefusals) {
  const crypto::Bytes seed(32, 0x77);
  auto stored = seal_master_seed_pin(seed, "012345");
  ASSERT_TRUE(stored) << stored.error().message();
  auto raw = codec::base64_decode(*stored);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 16 + 1 + 12 + 32 + 16);  // salt ‖ version-1 blob of the seed
  EXPECT_EQ((*raw)[16], 0x01);

  auto back = open_master_seed_pin(*stored, "012345");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->equals(seed));

  EXPECT_EQ(open_master_seed_pin(*stored, "012346").error().message(),
            "Invalid master_seed_pin value: Decryption failed (tampered data?): Decryption failed");
  EXPECT_EQ(open_master_seed_pin(codec::base64_encode(crypto::Bytes(40, 1)), "012345").error().message(),
            "Invalid master_seed_pin value: too short (40 bytes)");
  EXPECT_EQ(open_master_seed_pin("!!!!", "012345").error().message(),
            "Invalid master_seed_pin value: Invalid Base64: non-alphabet character at position 0");
}

}  // namespace
}  // namespace hollistern::enclave
