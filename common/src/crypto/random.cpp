// getrandom(2) in a loop: one call returns at most 32 MiB, and a signal can cut any call short or
// make it fail with EINTR before the first byte, so the loop runs until every byte is filled.
#include "hollistern/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hollistern::crypto {

Status KernelRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read random bytes", Error(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

KernelRandom& kernel_random() {
  static KernelRandom source;
  return source;
}

Result<SecretBuffer> random_secret(std::size_t size, RandomSource& source) {
  SecretBuffer out(size);
  if (auto filled = source.fill(out.span()); !filled) return std::unexpected(filled.error());
  return out;
}

Result<Bytes> random_bytes(std::size_t size, RandomSource& source) {
  Bytes out(size);
  if (auto filled = source.fill(out); !filled) return std::unexpected(filled.error());
  return out;
}

}  // namespace hollistern::crypto
