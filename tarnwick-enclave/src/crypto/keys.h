// The keys the daemon derives from the set-up answers and the pepper: the answers' byte string, the
// master seed, the storage key and the fingerprint the user compares across devices. Pure functions:
// nothing here reads or writes the key store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hollistern/crypto/argon2.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "types/records.h"

namespace hollistern::enclave {

// Fixed for good: changing any of these changes every master seed and so every site password.
// 64 MiB, three passes, one lane, version 1.3, a 256-bit seed.
constexpr std::uint32_t kMasterSeedArgon2MemoryKib = 65536;
constexpr std::uint32_t kMasterSeedArgon2Iterations = 3;
constexpr std::uint32_t kMasterSeedArgon2Parallelism = 1;
constexpr std::size_t kMasterSeedSize = 32;
constexpr crypto::Argon2Params kMasterSeedArgon2Params{kMasterSeedArgon2MemoryKib, kMasterSeedArgon2Iterations,
                                                       kMasterSeedArgon2Parallelism, kMasterSeedSize};
// Argon2's recommended salt length; the salt is derived, so it is the same on every device.
constexpr std::size_t kMasterSeedSaltSize = 16;
// A 256-bit key for ChaCha20-Poly1305.
constexpr std::size_t kStorageKeySize = 32;
// Six words keep a pepper out of reach of dictionary guessing of short phrases.
constexpr std::size_t kMinPepperWords = 6;

// The answers as one byte string: isbn ‖ 0x00 ‖ page1 (LE16) ‖ page2 (LE16) ‖ 0x00 ‖ template1 ‖
// 0x00 ‖ template2. Every derivation below hashes exactly these bytes.
SecretBuffer answers_bytes(const PassphraseData& answers);

// The pepper as it is hashed: its words (runs of characters between Unicode White_Space characters
// of the UTF-8 text) joined by one blank, so leading, trailing and repeated spacing of any kind does
// not matter. A byte that is not part of well-formed UTF-8 counts as a word character. Fails with
// "Pepper must contain at least 6 words" when it has fewer words.
Result<SecretBuffer> normalise_pepper(std::string_view pepper);

// The first 16 bytes of the BLAKE3 key derived from the answers for the master seed's salt.
SecretBuffer master_seed_salt(const PassphraseData& answers);

// The 32-byte master seed: Argon2id of the normalised pepper under master_seed_salt(answers) with
// kMasterSeedArgon2Params. Fails with normalise_pepper's error, or when Argon2 cannot run (memory);
// no error text carries the pepper or the answers. Takes a few hundred milliseconds.
Result<SecretBuffer> derive_master_seed(std::string_view pepper, const PassphraseData& answers);

// The 32-byte storage key. It depends on the answers alone, so every device set up with the same
// answers derives the same key. Never fails; the caller keeps it in the returned buffer only.
SecretBuffer derive_keyring_key_v1(const PassphraseData& answers);

// What is kept to tell the right pepper from a mistyped one: the first 16 bytes of a BLAKE3 key
// derived from the master seed, as 32 lower-case hex digits. It reveals nothing usable about the
// seed, and the same seed always gives the same text.
std::string seed_check(crypto::ByteView seed);

// The fingerprint shown to the user, "AB12-CD34-EF56-7890": upper-case hex of the first 8 bytes of
// a key derived from the answers, in four groups of four. Reveals nothing usable about the answers.
std::string verification_fingerprint(const PassphraseData& answers);

}  // namespace hollistern::enclave
