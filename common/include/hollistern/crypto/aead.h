// ChaCha20-Poly1305 sealing of secrets at rest and in transit: a 32-byte key, a 12-byte nonce that
// the caller never reuses under one key, and the 16-byte tag appended to the ciphertext.
#pragma once

#include <cstddef>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

constexpr std::size_t kAeadKeySize = 32;
constexpr std::size_t kAeadNonceSize = 12;
constexpr std::size_t kAeadTagSize = 16;

// The text every failed open carries, whatever the cause: a caller must not learn which check failed.
inline constexpr char kDecryptionFailed[] = "Decryption failed";

// Encrypts `plaintext` (empty allowed) and returns ciphertext ‖ tag, kAeadTagSize bytes longer.
// Fails on a key or nonce of the wrong size, or when the library refuses.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView plaintext);

// Checks the tag of `sealed` (ciphertext ‖ tag) and returns the plaintext in locked memory.
// Fails with kDecryptionFailed on a bad tag, a truncated input or a wrong-size key or nonce; no
// plaintext is released unless the tag matched.
Result<SecretBuffer> aead_open(ByteView key, ByteView nonce, ByteView sealed);

namespace detail {
// The same construction with associated data. Product code has no associated data and uses the calls
// above, which are thin wrappers over these; they are visible so published vectors that carry
// associated data can check the real code path.
Result<Bytes> aead_seal_with_ad(ByteView key, ByteView nonce, ByteView associated_data, ByteView plaintext);
Result<SecretBuffer> aead_open_with_ad(ByteView key, ByteView nonce, ByteView associated_data, ByteView sealed);
}  // namespace detail

}  // namespace hollistern::crypto
