// Hands the daemon's session key to the application over ML-KEM-768: the daemon seals it to the
// application's public key; the application opens it and keeps the shared secret as its session.
// One definition of the layout and its key-derivation text serves both programs.
#pragma once

#include <cstddef>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

constexpr std::size_t kSessionKeySize = 32;

// The daemon's side. `kem_ct`: the 1088-byte ML-KEM-768 ciphertext ‖ 12-byte nonce ‖
// ChaCha20-Poly1305 of the session key under HKDF-SHA-256(shared secret, no salt, info "hollistern
// session key wrap"). Fails with "Session key must be 32 bytes", on a public key the encapsulation
// refuses, or when the random source fails.
Result<Bytes> wrap_session_key(ByteView session_key, ByteView app_public_key, RandomSource& random = kernel_random());

struct UnwrappedSession {
  SecretBuffer session_key;
  SecretBuffer shared_secret;  // the application's ML-KEM session
};
// The application's side: decapsulates `kem_ct` with its secret key and opens the session key.
// Opening it proves that the daemon encapsulated to this key. Fails with kem_open's texts (a wrong
// key, damaged or short data), or with "Session key must be 32 bytes" when what was sealed is no
// session key.
Result<UnwrappedSession> unwrap_session_key(ByteView app_secret_key, ByteView kem_ct);

}  // namespace hollistern::crypto
