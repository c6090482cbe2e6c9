// BLAKE3: the fast hash for content identifiers, its extendable output, and its key-derivation mode,
// where a fixed context text keeps keys for different purposes apart. None of these can fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

constexpr std::size_t kBlake3HashSize = 32;

using Blake3Hash = std::array<std::uint8_t, kBlake3HashSize>;

// The default 32-byte hash of `data`.
Blake3Hash blake3_hash(ByteView data);
// `length` bytes (zero allowed) of the extendable output; the first 32 equal blake3_hash.
Bytes blake3_xof(ByteView data, std::size_t length);
// `length` bytes of key derived from `key_material` under `context`, which should be a hard-coded,
// globally unique text naming the key's purpose. The hasher state is wiped before returning.
SecretBuffer blake3_derive_key(std::string_view context, ByteView key_material, std::size_t length);

}  // namespace hollistern::crypto
