// SHA-1, SHA-256 and SHA-512 digests and the HMACs over them, as fixed-size arrays, plus the
// constant-time comparison every tag and MAC check goes through. SHA-1 is here for HMAC-SHA-1 only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"

namespace hollistern::crypto {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kSha512Size = 64;

using Sha1Digest = std::array<std::uint8_t, kSha1Size>;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using Sha512Digest = std::array<std::uint8_t, kSha512Size>;

// Digests of `data` (empty allowed). Fail only when the library cannot run the digest at all.
Result<Sha1Digest> sha1(ByteView data);
Result<Sha256Digest> sha256(ByteView data);
Result<Sha512Digest> sha512(ByteView data);

// HMACs keyed by `key` of any length, the empty key included. Fail only when the library cannot
// run the MAC at all. The outputs are MACs, not key material.
Result<Sha1Digest> hmac_sha1(ByteView key, ByteView data);
Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data);
Result<Sha512Digest> hmac_sha512(ByteView key, ByteView data);

// An HMAC-SHA-256 key made ready once, for a fixed key that MACs many messages (the daemon's shared
// secret signs every handshake and every audit record): each MAC then costs the hashing alone, not
// the library's look-up and set-up of the algorithm. Gives exactly hmac_sha256(key, data).
// Thread-safe: a call holds the key's own lock while it hashes. The key's material lives inside the
// library's MAC context and is cleansed when the object goes.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(ByteView key);
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  ~HmacSha256Key();

  // Fails only when the library cannot run the MAC at all (then every call fails).
  Result<Sha256Digest> mac(ByteView data) const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// True when `a` and `b` hold the same bytes. The time taken depends on the lengths only, never on
// where the first difference is; the lengths themselves are not treated as secret.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace hollistern::crypto
