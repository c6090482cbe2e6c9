// HKDF-SHA-256: turns shared secrets and master keys into the independent keys each use needs,
// separated by `info`. The output is key material and so comes back in a SecretBuffer.
#pragma once

#include <cstddef>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

// HKDF cannot expand past 255 blocks of its hash.
constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// Extract-then-expand over `ikm` with `salt` (empty means the all-zero salt) and `info`, giving
// `length` bytes, 1 to kHkdfSha256MaxLength. Fails on a length outside that range or when the
// library refuses; the error text never carries any input.
Result<SecretBuffer> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

}  // namespace hollistern::crypto
