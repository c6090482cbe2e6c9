// Argon2id, the memory-hard hash that turns a short PIN or password into a key or a stored verifier.
// Raw output is key material (SecretBuffer); the PHC string is the verifier kept on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::crypto {

struct Argon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::size_t output_size = 0;
};

// Argon2 version 1.3, the only one this system writes.
constexpr std::uint32_t kArgon2Version = 19;
// The PIN's cost: 64 MiB and three passes on one lane keep a guess near a few hundred milliseconds
// on a desktop while making GPU-scale guessing expensive.
constexpr std::uint32_t kPinArgon2MemoryKib = 65536;
constexpr std::uint32_t kPinArgon2Iterations = 3;
constexpr std::uint32_t kPinArgon2Parallelism = 1;
// A 256-bit output is a full symmetric key.
constexpr std::size_t kPinArgon2OutputSize = 32;
// 128 random bits make every PIN hash unique, so no table can be precomputed.
constexpr std::size_t kPinArgon2SaltSize = 16;
constexpr Argon2Params kPinArgon2Params{kPinArgon2MemoryKib, kPinArgon2Iterations, kPinArgon2Parallelism,
                                        kPinArgon2OutputSize};

// The raw Argon2id output of `password` under `salt` and `params`. Fails when the library refuses
// the parameters (e.g. a salt under 8 bytes) or cannot allocate the memory; the text names the
// reason, never an input.
Result<SecretBuffer> argon2id_raw(ByteView password, ByteView salt, const Argon2Params& params);

// The PHC string "$argon2id$v=19$m=…,t=…,p=…$<salt>$<hash>" (unpadded base64) for `password`.
Result<std::string> argon2id_encode(ByteView password, ByteView salt, const Argon2Params& params);

// Whether `password` matches the PHC string `encoded`, whose own algorithm, version and costs are
// used. Compares in constant time. A mismatch is `false`; a string that does not decode as Argon2id
// is an error, so a damaged verifier is never taken for a wrong password.
Result<bool> argon2id_verify(std::string_view encoded, ByteView password);

namespace detail {
// Argon2id with the optional secret (pepper) and associated data. Product code passes neither and
// calls argon2id_raw, a thin wrapper over this; it is visible so published vectors that use both can
// check the real code path.
Result<SecretBuffer> argon2id_raw_with(ByteView password, ByteView salt, ByteView secret, ByteView associated_data,
                                       const Argon2Params& params);
}  // namespace detail

}  // namespace hollistern::crypto
