// The daemon's encrypted blobs. Version 1 (0x01 ‖ nonce ‖ ChaCha20-Poly1305) is sealed under a
// symmetric key; version 2 (0x02 ‖ ML-KEM-768 ciphertext ‖ nonce ‖ ChaCha20-Poly1305) also needs the
// ML-KEM secret key, so a leaked storage key alone opens nothing. Keys come in as arguments: nothing
// here reads the key store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hollistern/crypto/aead.h"
#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/mlkem768.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::enclave {

constexpr std::uint8_t kBlobVersion1 = 0x01;
constexpr std::uint8_t kBlobVersion2 = 0x02;
// The shortest version-1 blob (empty plaintext): version, nonce, tag.
constexpr std::size_t kMinV1BlobSize = 1 + crypto::kAeadNonceSize + crypto::kAeadTagSize;
// The shortest version-2 blob (empty plaintext), 1117 bytes.
constexpr std::size_t kMinV2BlobSize =
    1 + crypto::mlkem768::kCiphertextBytes + crypto::kAeadNonceSize + crypto::kAeadTagSize;

// The failure of decrypt_blob for data that is no blob (kind NotEncrypted): at most 28 bytes, or
// plain JSON.
inline constexpr char kNotEncrypted[] = "not encrypted";

// The version-1 blob of `plaintext` under the 32-byte `key`, with a fresh nonce from `random`.
// Fails only when the random source or the cipher fails (a key of the wrong size).
Result<crypto::Bytes> encrypt_blob(crypto::ByteView key, crypto::ByteView plaintext,
                                   crypto::RandomSource& random = crypto::kernel_random());

// The plaintext of the version-1 blob `data` under `key`. Fails with, in this order of checks:
//   "not encrypted"                                  data of at most 28 bytes or starting with "[" or "{"
//   "Decryption failed (tampered data?): {}"         a version-1 blob that does not authenticate
//   "V2 encrypted data cannot be opened without the ML-KEM-768 secret key"   first byte 0x02
//   "Unknown keyring encryption version: {}"        any other first byte, in decimal
Result<SecretBuffer> decrypt_blob(crypto::ByteView key, crypto::ByteView data);

// The version-2 blob of `plaintext`: a fresh ML-KEM-768 encapsulation to `kem_public_key`, then
// ChaCha20-Poly1305 under HKDF-SHA-256(shared secret, salt = `storage_key`). Fails on a public key
// the encapsulation refuses, or when the random source fails.
Result<crypto::Bytes> encrypt_v2_blob(crypto::ByteView storage_key, crypto::ByteView kem_public_key,
                                      crypto::ByteView plaintext,
                                      crypto::RandomSource& random = crypto::kernel_random());

// The plaintext of the version-2 blob `data`. Fails with "V2 data too short ({} bytes)" under
// kMinV2BlobSize, the decryption failure above, or a secret key of the wrong size.
Result<SecretBuffer> decrypt_v2_blob(crypto::ByteView storage_key, crypto::ByteView kem_secret_key,
                                     crypto::ByteView data);

// The text a stored value is written as: standard Base64 of a version-2 blob when `kem_public_key`
// is given, else of a version-1 blob under `storage_key`.
Result<std::string> encrypt_for_storage(crypto::ByteView storage_key, crypto::ByteView plaintext,
                                        std::optional<crypto::ByteView> kem_public_key,
                                        crypto::RandomSource& random = crypto::kernel_random());

// The plaintext of a stored value's bytes, or nothing when they are empty or begin with "{" or "["
// (a value written as plain JSON, which the caller then reads as it is). The first byte picks:
//   0x01  decrypted under `storage_key`; else "Decryption failed (tampered data?): {}"
//   0x02  "V2 encrypted data found but Kyber SK is not available in keyring" without
//         `kem_secret_key`, else as decrypt_v2_blob
//   other "Unknown keyring encryption version: {}" with the byte in decimal
Result<std::optional<SecretBuffer>> decrypt_stored_blob_bytes(crypto::ByteView storage_key, crypto::ByteView bytes,
                                                              std::optional<crypto::ByteView> kem_secret_key);

// The stored form of the ML-KEM-768 secret key: standard Base64 of its version-1 blob under the
// storage key.
Result<std::string> wrap_kem_secret_key(crypto::ByteView storage_key, crypto::ByteView kem_secret_key,
                                        crypto::RandomSource& random = crypto::kernel_random());
// The inverse. Fails with "Invalid Kyber SK in keyring: {}" and the Base64 or decryption error, or
// with "Invalid Kyber SK in keyring: wrong length ({} bytes)".
Result<SecretBuffer> unwrap_kem_secret_key(crypto::ByteView storage_key, std::string_view stored);

}  // namespace hollistern::enclave
