// BLAKE3 over the official C implementation (SIMD-dispatched at run time).
#include "hollistern/crypto/blake3.h"

#include <blake3.h>

namespace hollistern::crypto {
namespace {

void absorb(blake3_hasher& hasher, ByteView data) {
  if (!data.empty()) blake3_hasher_update(&hasher, data.data(), data.size());
}

}  // namespace

Blake3Hash blake3_hash(ByteView data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  absorb(hasher, data);
  Blake3Hash out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Bytes blake3_xof(ByteView data, std::size_t length) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  absorb(hasher, data);
  Bytes out(length);
  if (length > 0) blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

SecretBuffer blake3_derive_key(std::string_view context, ByteView key_material, std::size_t length) {
  blake3_hasher hasher;
  blake3_hasher_init_derive_key_raw(&hasher, context.data(), context.size());
  absorb(hasher, key_material);
  SecretBuffer out(length);
  if (length > 0) blake3_hasher_finalize(&hasher, out.data(), out.size());
  // The chaining values left in the hasher would let anyone finish the derivation.
  secure_wipe(&hasher, sizeof hasher);
  return out;
}

}  // namespace hollistern::crypto
