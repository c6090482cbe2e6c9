// Randomness for keys, nonces and salts. The kernel's generator is the only real source; code that
// needs repeatable bytes in tests takes a RandomSource and is handed a fake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

// Fills buffers with bytes that must be unpredictable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out` or fails; never leaves it partly filled on success.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's generator through getrandom(2), which blocks only until the pool is first seeded.
// Stateless, so one instance may be shared by any number of threads.
class KernelRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override;
};

// The process's kernel source, for callers that take a RandomSource& but are given none.
KernelRandom& kernel_random();

// `size` random bytes in locked memory, for keys and seeds.
Result<SecretBuffer> random_secret(std::size_t size, RandomSource& source = kernel_random());
// `size` random bytes that are not secret once used (nonces, salts, identifiers).
Result<Bytes> random_bytes(std::size_t size, RandomSource& source = kernel_random());

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array(RandomSource& source = kernel_random()) {
  std::array<std::uint8_t, N> out{};
  if (auto filled = source.fill(out); !filled) return std::unexpected(filled.error());
  return out;
}

}  // namespace hollistern::crypto
