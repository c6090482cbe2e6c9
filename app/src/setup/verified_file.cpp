// Bounded whole-file reads and the digest comparison.
#include "setup/verified_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/unique_fd.h"

namespace hollistern::app::setup {

// Reads a file in pieces of up to 64 KiB into one buffer, and compares the SHA-256 of such a
// buffer with a hex text. The two are separate, so a caller can hash the content and go on using
// it without reading again.
Result<crypto::Bytes> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  crypto::Bytes content;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) return content;
    // Tested before appending, so the buffer stays within the limit; a file of exactly `limit`
    // bytes passes.
    if (content.size() + static_cast<std::size_t>(n) > limit) return fail("file too large");
    content.insert(content.end(), chunk, chunk + n);
  }
}

bool has_digest(crypto::ByteView content, std::string_view expected) {
  auto digest = crypto::sha256(content);
  // A hash that cannot be computed counts as a mismatch.
  return digest && codec::hex_encode(*digest) == expected;
}

}  // namespace hollistern::app::setup
