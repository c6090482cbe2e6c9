// Hands the daemon's session key to the application over ML-KEM-768: the daemon seals it to the
// application's public key; the application opens it and keeps the shared secret as its session.
#pragma once

#include <cstddef>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::enclave {

constexpr std::size_t kSessionKeySize = 32;

// `kem_ct`: the 1088-byte ML-KEM-768 ciphertext ‖ 12-byte nonce ‖ ChaCha20-Poly1305 of the session
// key under HKDF-SHA-256(shared secret, no salt). Fails with "Session key must be 32 bytes", on a
// public key the encapsulation refuses, or when the random source fails.
Result<crypto::Bytes> wrap_session_key(crypto::ByteView session_key, crypto::ByteView app_public_key,
                                       crypto::RandomSource& random = crypto::kernel_random());

struct UnwrappedSession {
  SecretBuffer session_key;
  SecretBuffer shared_secret;  // the application's ML-KEM session
};
// The application's side: decapsulates `kem_ct` with its secret key and opens the session key.
// Fails with the decryption failure of kem_open (a wrong key or damaged data), or with
// "Session key must be 32 bytes" when what was sealed is no session key.
Result<UnwrappedSession> unwrap_session_key(crypto::ByteView app_secret_key, crypto::ByteView kem_ct);

}  // namespace hollistern::enclave
