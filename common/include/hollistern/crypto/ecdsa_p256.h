// ECDSA over NIST P-256 with SHA-256 and deterministic nonces, so one key and one message always give
// the same signature. Signatures leave as DER with minimal integers; s is never normalised to the
// low half, since relying parties accept either and a rewrite would break reproducibility.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"

namespace hollistern::crypto {

constexpr std::size_t kP256PrivateKeySize = 32;
constexpr std::size_t kP256CoordinateSize = 32;
// The uncompressed point: one form byte, then X and Y.
constexpr std::size_t kP256PublicKeySize = 1 + 2 * kP256CoordinateSize;
constexpr std::uint8_t kP256UncompressedForm = 0x04;
// The digest signed is SHA-256's.
constexpr std::size_t kP256DigestSize = 32;

// An uncompressed public key, 0x04 ‖ X ‖ Y.
struct P256PublicKey {
  std::array<std::uint8_t, kP256PublicKeySize> encoded{};

  ByteView x() const { return ByteView(encoded).subspan(1, kP256CoordinateSize); }
  ByteView y() const { return ByteView(encoded).subspan(1 + kP256CoordinateSize, kP256CoordinateSize); }
};

// The two integers of a signature, big-endian, left-padded to the coordinate size.
struct EcdsaSignature {
  std::array<std::uint8_t, kP256CoordinateSize> r{};
  std::array<std::uint8_t, kP256CoordinateSize> s{};
};

// The public key of the big-endian scalar `private_key`. Fails unless it is kP256PrivateKeySize
// bytes and lies in [1, n-1].
Result<P256PublicKey> p256_public_key(ByteView private_key);

// Signs a SHA-256 `digest` (kP256DigestSize bytes) with an RFC 6979 nonce. Fails on a bad key or
// digest size, or when the library refuses. Thread-safe.
Result<EcdsaSignature> p256_sign_digest_raw(ByteView private_key, ByteView digest);
// The same, DER-encoded.
Result<Bytes> p256_sign_digest(ByteView private_key, ByteView digest);
// Hashes `message` with SHA-256 and signs it, DER-encoded.
Result<Bytes> p256_sign(ByteView private_key, ByteView message);

// SEQUENCE { INTEGER r, INTEGER s } with each integer in its shortest two's-complement form:
// leading zero bytes dropped, one 0x00 put back where the top bit would read as a sign.
Bytes ecdsa_der_encode(const EcdsaSignature& signature);

// True only for a valid DER signature of SHA-256(`message`) under the uncompressed `public_key`;
// any malformed input is false. Checked by a second library (OpenSSL), not the one that signs.
bool p256_verify(ByteView public_key, ByteView message, ByteView der_signature);

}  // namespace hollistern::crypto
