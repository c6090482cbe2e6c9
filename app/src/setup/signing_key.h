// The device signing key: an Ed25519 secret key kept as hex text in the key store. The application
// reads it once, at its first use, and keeps it ready in locked memory; storing a new key (set-up,
// identity check, rotation, reset) or removing it replaces the kept one before it returns, and a
// read that fails is tried again at the next use. The vault set-up and the identity check derive it from the book
// answers, so a re-installation with the same answers yields the same key; a rotation or a reset
// replaces it with a random one. The bridge and the push connection sign with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enclave_client/records.h"
#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::setup {

inline constexpr std::string_view kSigningKeyService = "hollistern";
inline constexpr std::string_view kSigningKeyAccount = "ed25519_signing_key";
inline constexpr std::string_view kNoSigningKeyYet = "No signing key available yet — awaiting passphrase setup";
// The key of the derivation's HMAC: one build constant for every derivation of this key, never a
// setting, so that the same answers give the same key in every build.
inline constexpr std::string_view kSigningKeyDerivationLabel = "hollistern.com/ed25519-signing-key/v1";
static_assert(kSigningKeyDerivationLabel.size() == 37);

// The 32-byte seed that the book answers give: HMAC-SHA-256 under the derivation label of the ISBN,
// a zero byte, both page numbers as 16-bit little-endian values, a zero byte, the first template, a
// zero byte and the second template, every text as its bytes unchanged. The default username, the
// password length and the author's names play no part.
Result<SecretBuffer> derive_signing_seed(const PassphraseData& answers);

// Derives the key from the book answers and stores it in place of any earlier one; writes
// "[Hollistern] Ed25519 signing key derived from book credentials (public: {16 hex}...)" and returns
// the public key as 64 lower-case hex digits. A key store that refuses the write fails with "Failed to
// store signing key: {cause}", the earlier key still in place. Blocks on the key store.
Result<std::string> derive_signing_keypair(const PassphraseData& answers);

// A random key from the kernel's source in place of any earlier one; writes "[Hollistern] Ed25519
// signing keypair generated (public key: {16 hex}...)" and returns the public key. Fails with "Failed
// to store signing key: {cause}" (no log line, the earlier key still in place). Blocks on the key store.
Result<std::string> generate_signing_keypair();

// Removes the stored key and the kept one, then writes "[Hollistern] Ed25519 signing key deleted
// from keyring"; a key store that cannot remove it (or holds none) changes nothing for the caller.
void delete_signing_key();

// Drops the kept key so that the next use reads the key store again: for an entry changed by
// someone other than the functions here.
void forget_signing_key();

// The Ed25519 signature of `payload`, exactly as passed, as 128 lower-case hex digits. Fails with
// "No signing key found: {cause}" (no entry, or the key store cannot be read), "Invalid signing key:
// {cause}" (not hex) or "Signing key has invalid length" (not 32 bytes). Blocks on the key store
// only while no key is kept.
Result<std::string> sign_payload(crypto::ByteView payload);

// The stored key's public half as 64 lower-case hex digits; nothing when the entry is missing or
// cannot be read. Fails only for a stored value that is malformed: "Invalid signing key in keyring:
// {cause}" or "Signing key has invalid length". Blocks on the key store only while no key is kept.
Result<std::optional<std::string>> get_signing_public_key();

// get_signing_public_key, with no key turned into the error kNoSigningKeyYet.
Result<std::string> ensure_signing_keypair();

}  // namespace hollistern::app::setup
