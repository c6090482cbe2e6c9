// Reading the device signing key from the key store and using it.
#include "setup/signing_key.h"

#include <fmt/format.h>

#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/keystore.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::setup {
namespace {

constexpr std::string_view kNoEntry = "no entry in the key store";
constexpr std::string_view kInvalidLength = "Signing key has invalid length";

enum class KeyFailure { Unreadable, Malformed };
struct KeyError {
  KeyFailure kind;
  Error cause;
};

// The 32-byte seed in locked memory, or why there is none.
std::expected<SecretBuffer, KeyError> read_seed(std::string_view malformed_context) {
  auto stored = keystore::read(kSigningKeyService, kSigningKeyAccount);
  if (!stored) return std::unexpected(KeyError{KeyFailure::Unreadable, stored.error()});
  if (!*stored) return std::unexpected(KeyError{KeyFailure::Unreadable, Error(std::string(kNoEntry))});
  auto seed = codec::hex_decode_secret((*stored)->view());
  if (!seed) return std::unexpected(KeyError{KeyFailure::Malformed, compose(malformed_context, seed.error())});
  if (seed->size() != crypto::kEd25519SeedSize) {
    return std::unexpected(KeyError{KeyFailure::Malformed, Error(std::string(kInvalidLength))});
  }
  return std::move(*seed);
}

}  // namespace

Result<std::string> sign_payload(crypto::ByteView payload) {
  auto seed = read_seed("Invalid signing key");
  if (!seed) {
    if (seed.error().kind == KeyFailure::Malformed) return std::unexpected(seed.error().cause);
    return fail_composed("No signing key found", seed.error().cause);
  }
  auto signature = crypto::ed25519_sign(seed->span(), payload);
  if (!signature) return std::unexpected(signature.error());
  return codec::hex_encode(*signature);
}

Result<std::optional<std::string>> get_signing_public_key() {
  auto seed = read_seed("Invalid signing key in keyring");
  if (!seed) {
    if (seed.error().kind == KeyFailure::Malformed) return std::unexpected(seed.error().cause);
    return std::optional<std::string>{};
  }
  auto public_key = crypto::ed25519_public_key(seed->span());
  if (!public_key) return std::unexpected(public_key.error());
  return std::optional<std::string>(codec::hex_encode(*public_key));
}

Result<std::string> ensure_signing_keypair() {
  auto key = get_signing_public_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail(std::string(kNoSigningKeyYet));
  return std::move(**key);
}

}  // namespace hollistern::app::setup
