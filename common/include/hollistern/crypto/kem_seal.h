// Sealing to an ML-KEM-768 public key: a fresh encapsulation, a ChaCha20-Poly1305 key derived from
// its shared secret, and the message under that key. The daemon's version-2 blobs and the session-key
// wrap that the daemon seals and the application opens are both built from it.
#pragma once

#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

// nonce ‖ ciphertext ‖ tag of `plaintext` under `key`, with a fresh nonce from `random`. Fails only
// when the random source or the cipher fails (a key of the wrong size).
Result<Bytes> seal_with_nonce(ByteView key, ByteView plaintext, RandomSource& random = kernel_random());

// The inverse. Fails with "Decryption failed (tampered data?): {}" around the cipher's failure when
// `data` does not authenticate (a body shorter than a nonce included).
Result<SecretBuffer> open_with_nonce(ByteView key, ByteView data);

// kem ciphertext ‖ nonce ‖ ChaCha20-Poly1305 of `plaintext` under HKDF-SHA-256(shared secret, `salt`,
// `info`), the shared secret being a fresh encapsulation to `public_key`. Fails on a public key the
// encapsulation refuses, or when the random source fails.
Result<Bytes> kem_seal(ByteView public_key, ByteView salt, std::string_view info, ByteView plaintext,
                       RandomSource& random = kernel_random());

struct KemOpened {
  SecretBuffer plaintext;
  SecretBuffer shared_secret;  // for a receiver that keeps it as its session
};
// The inverse of kem_seal. Fails with "Decryption failed (tampered data?): {}" when the data does
// not authenticate (a wrong key among the causes), "KEM-sealed data too short ({} bytes)" when it
// cannot even hold the KEM ciphertext and nonce, or the decapsulation's error for a secret key of
// the wrong size.
Result<KemOpened> kem_open(ByteView secret_key, ByteView salt, std::string_view info, ByteView sealed);

}  // namespace hollistern::crypto
