// The device signing key as the bridge and the push connection use it: an Ed25519 secret key kept as
// hex text in the key store, read afresh for every use and wiped after it. Nothing here creates a
// key; set-up, reset and rotation do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"

namespace hollistern::app::setup {

inline constexpr std::string_view kSigningKeyService = "hollistern";
inline constexpr std::string_view kSigningKeyAccount = "ed25519_signing_key";
inline constexpr std::string_view kNoSigningKeyYet = "No signing key available yet — awaiting passphrase setup";

// The Ed25519 signature of `payload`, exactly as passed, as 128 lower-case hex digits. Fails with
// "No signing key found: {cause}" (no entry, or the key store cannot be read), "Invalid signing key:
// {cause}" (not hex) or "Signing key has invalid length" (not 32 bytes). Blocks on the key store.
Result<std::string> sign_payload(crypto::ByteView payload);

// The stored key's public half as 64 lower-case hex digits; nothing when the entry is missing or
// cannot be read. Fails only for a stored value that is malformed: "Invalid signing key in keyring:
// {cause}" or "Signing key has invalid length". Blocks on the key store.
Result<std::optional<std::string>> get_signing_public_key();

// get_signing_public_key, with no key turned into the error kNoSigningKeyYet.
Result<std::string> ensure_signing_keypair();

}  // namespace hollistern::app::setup
