// BLAKE3 checked against the b3sum program, which shares no code path with ours: the plain hash,
// longer extendable output, and key derivation, over inputs that cross the 1 KiB chunk boundary.
#include "hollistern/crypto/blake3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/testing/support.h"

namespace hollistern::crypto {
namespace {

using codec::hex_encode;

// What b3sum prints for `input` (hex, no file name), or a failed test if it cannot run.
std::string b3sum(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), "b3sum");
  args.push_back("--no-names");
  const auto run = testing::run_command(args, input);
  EXPECT_EQ(run.status, 0) << "b3sum failed";
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Empty, one byte, exactly one chunk, one byte past it, and several chunks.
constexpr std::size_t kSizes[] = {0, 1, 1024, 1025, 5000};

TEST(Blake3, HashAndExtendedOutputMatchB3sum) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string input = pattern(size);
    EXPECT_EQ(hex_encode(blake3_hash(bytes_of(input))), b3sum({}, input));
    const Bytes long_output = blake3_xof(bytes_of(input), 100);
    EXPECT_EQ(hex_encode(long_output), b3sum({"--length", "100"}, input));
    EXPECT_TRUE(
        std::equal(long_output.begin(), long_output.begin() + kBlake3HashSize, blake3_hash(bytes_of(input)).begin()));
  }
  EXPECT_TRUE(blake3_xof(bytes_of("x"), 0).empty());
}

TEST(Blake3, DeriveKeyMatchesB3sumAndSeparatesContexts) {
  constexpr char kContext[] = "hollistern 2024-01-01 test key derivation";
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string material = pattern(size);
    EXPECT_EQ(hex_encode(blake3_derive_key(kContext, bytes_of(material), 32).span()),
              b3sum({"--derive-key", kContext}, material));
    EXPECT_EQ(hex_encode(blake3_derive_key(kContext, bytes_of(material), 100).span()),
              b3sum({"--derive-key", kContext, "--length", "100"}, material));
  }
  const std::string material = pattern(32);
  EXPECT_FALSE(blake3_derive_key(kContext, bytes_of(material), 32)
                   .equals(blake3_derive_key("another context", bytes_of(material), 32).span()));
}

}  // namespace
}  // namespace hollistern::crypto
