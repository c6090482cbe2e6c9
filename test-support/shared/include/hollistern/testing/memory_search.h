// Looking for secrets in a test's own memory: secrets made at random and kept only XOR-masked (so
// the search never finds the test's own copy), lines built from them as hex text, and a search of
// every readable mapping of the process. A test that holds no secret in the clear itself finds
// exactly what the code under test left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/secret_string.h"

namespace hollistern::testing {

inline constexpr std::uint8_t kMask = 0xA5;
inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kDigits = "0123456789";

// A secret as the test keeps it: its bytes XOR kMask, and a name for reports.
struct Needle {
  std::string name;
  std::vector<std::uint8_t> masked;
};

class SecretMaker {
 public:
  // `length` characters drawn from `alphabet`.
  Needle text(std::string name, std::string_view alphabet, std::size_t length);
  // `length` random bytes.
  Needle bytes(std::string name, std::size_t length);

 private:
  std::mt19937_64 rng_{std::random_device{}()};
};

// The secret itself, for handing it to the code under test in the one type that wipes it.
SecretString clear_text_of(const Needle& secret);
// A secret the code under test handed out (in a reply, say), kept as a needle.
Needle needle_of(std::string name, std::string_view secret);

// The masked form of a text that is no secret, and of the bytes of a hex text.
std::vector<std::uint8_t> masked_of(std::string_view plain);
std::vector<std::uint8_t> masked_from_hex(std::string_view hex);
// The clear text of masked bytes: only for the message of a failed step.
std::string plain_of(const std::vector<std::uint8_t>& masked);

// Hex text of a text that is no secret, and of a secret (which is never unmasked into memory).
std::string hex_of(std::string_view plain);
std::string hex_of(const Needle& secret);

// The Base32 text (RFC 4648, upper case, no padding) of a byte secret, as a secret of its own.
Needle base32_of(std::string name, const Needle& raw);

// The text member `member` of a masked JSON line (its value without escapes), as a secret.
std::optional<Needle> text_member_of(const std::vector<std::uint8_t>& line, std::string name, std::string_view member);

// "{name} in {mapping}" for each secret found in this process's readable memory. Mappings larger
// than kLargestMapping are reserved address space (a sanitizer's shadow), not data, and are skipped.
inline constexpr std::size_t kLargestMapping = std::size_t{1} << 32;
std::vector<std::string> found_in_memory(const std::vector<const Needle*>& needles);

}  // namespace hollistern::testing
