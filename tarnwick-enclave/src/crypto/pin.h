// The "master_seed_pin" value that lets a PIN unlock restore the master seed outside the TPM tier:
// 16-byte salt ‖ version-1 blob of the seed under Argon2id(PIN, salt).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::enclave {

// The "master_seed_pin" value for `seed` under `pin`: standard Base64 of a fresh 16-byte salt ‖ the
// version-1 blob of the seed under Argon2id(pin, salt) with the master seed's parameters. Fails
// when the random source or Argon2 fails.
Result<std::string> seal_master_seed_pin(crypto::ByteView seed, std::string_view pin,
                                         crypto::RandomSource& random = crypto::kernel_random());

// The seed back from a "master_seed_pin" value. Fails with "Invalid master_seed_pin value: {}" and
// the cause: the Base64 error, "too short ({} bytes)", the decryption failure (a wrong PIN or damaged
// data), or "wrong seed length ({} bytes)".
Result<SecretBuffer> open_master_seed_pin(std::string_view stored, std::string_view pin);

}  // namespace hollistern::enclave
