// Ed25519 signatures (pure, no pre-hash): the private key is its 32-byte seed, from which the public
// key and every signature follow deterministically.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

constexpr std::size_t kEd25519SeedSize = 32;
constexpr std::size_t kEd25519PublicKeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  SecretBuffer seed;  // the private key
  Ed25519PublicKey public_key;
};

// A key pair holding a locked copy of `seed`. Fails unless the seed is kEd25519SeedSize bytes.
Result<Ed25519KeyPair> ed25519_key_pair(ByteView seed);
// The public key of `seed`. Fails unless the seed is kEd25519SeedSize bytes.
Result<Ed25519PublicKey> ed25519_public_key(ByteView seed);
// The signature of `message` (any length, empty included) under `seed`.
Result<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message);
// The same signature under a pair that ed25519_key_pair made: its public half is handed to OpenSSL
// with the seed, which spares the scalar multiplication that derives it, so a key kept in locked
// memory signs at the cost of one bare signature.
Result<Ed25519Signature> ed25519_sign(const Ed25519KeyPair& pair, ByteView message);
// True only for a valid signature of `message` under `public_key`; any malformed input is false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace hollistern::crypto
