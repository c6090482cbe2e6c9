// ML-KEM-768, the post-quantum key encapsulation that Hollistern's key exchanges build on. Written
// here because neither Debian 12 nor OpenSSL 3.0 ships it; only SHA-3 and SHAKE come from OpenSSL.
// Keys, ciphertexts and the shared secret are in the standard's byte encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto::mlkem768 {

// The encoded sizes of the ML-KEM-768 parameter set.
constexpr std::size_t kPublicKeyBytes = 1184;
constexpr std::size_t kSecretKeyBytes = 2400;
constexpr std::size_t kCiphertextBytes = 1088;
constexpr std::size_t kSharedSecretBytes = 32;
// Key generation consumes d (32 bytes) followed by z (32 bytes).
constexpr std::size_t kSeedBytes = 64;
// Encapsulation consumes one 32-byte random message.
constexpr std::size_t kMessageBytes = 32;

struct KeyPair {
  std::vector<std::uint8_t> public_key;  // kPublicKeyBytes
  SecretBuffer secret_key;  // kSecretKeyBytes; embeds the public key and z
};

struct Encapsulation {
  std::vector<std::uint8_t> ciphertext;  // kCiphertextBytes
  SecretBuffer shared_secret;  // kSharedSecretBytes
};

// The key pair that the seed d ‖ z determines. Every key made from the same seed is identical, so
// the seed is as secret as the key itself; the caller wipes its copy.
//
// None of the operations here can fail once their inputs are accepted; a failure inside OpenSSL's
// SHA-3 (out of memory, no default provider) is treated as fatal and aborts the process rather than
// hand out a half-computed key.
KeyPair keygen_from_seed(std::span<const std::uint8_t, kSeedBytes> d_z);

// A fresh key pair from the kernel's random generator; fails only if that cannot be read.
Result<KeyPair> keygen();

// A fresh shared secret and the ciphertext that carries it to the holder of `public_key`.
// Refuses a public key of the wrong length or one that does not encode coefficients below q.
Result<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key);

// encapsulate() with the random message supplied, so known answers can be reproduced. `message`
// determines the shared secret: it must come from a strong random source and stay secret.
Result<Encapsulation> encapsulate_from_message(std::span<const std::uint8_t> public_key,
                                               std::span<const std::uint8_t, kMessageBytes> message);

// The shared secret carried by `ciphertext`. A ciphertext that was not made for this key is not an
// error: it yields a pseudorandom secret derived from the key's z and the ciphertext (implicit
// rejection), in constant time, so a caller learns nothing it could use to probe the key. Fails
// only for inputs of the wrong length and for a secret key whose embedded public-key hash is wrong.
Result<SecretBuffer> decapsulate(std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> ciphertext);

}  // namespace hollistern::crypto::mlkem768
