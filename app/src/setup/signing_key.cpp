// Making, storing, reading and using the device signing key.
#include "setup/signing_key.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/crypto/random.h"
#include "hollistern/keystore.h"
#include "hollistern/log.h"

namespace hollistern::app::setup {
namespace {

constexpr Logger kLog("[Hollistern] ");

constexpr std::string_view kNoEntry = "no entry in the key store";
// The log lines name a key by the first hex digits of its public half.
constexpr std::size_t kLoggedPublicDigits = 16;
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

// Stores `seed` as the device key and gives its public half in hex; the earlier key stays when the
// key store refuses the write.
Result<std::string> store_seed(const SecretBuffer& seed) {
  auto public_key = crypto::ed25519_public_key(seed.span());
  if (!public_key) return std::unexpected(public_key.error());
  const SecretBuffer seed_hex = codec::hex_encode_secret(seed.span());
  if (auto stored = keystore::write(kSigningKeyService, kSigningKeyAccount, seed_hex.view()); !stored) {
    return fail_composed("Failed to store signing key", stored.error());
  }
  return codec::hex_encode(*public_key);
}

std::string_view logged_part(std::string_view public_hex) { return public_hex.substr(0, kLoggedPublicDigits); }

void append(SecretBuffer& out, std::size_t& at, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), out.data() + at);
  at += bytes.size();
}

}  // namespace

Result<SecretBuffer> derive_signing_seed(const PassphraseData& answers) {
  const auto page = [](std::uint16_t n) {
    return std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)};
  };
  const std::array<std::uint8_t, 1> zero{0};
  const auto page1 = page(answers.page1);
  const auto page2 = page(answers.page2);
  // The answers are secrets: the message is built in locked memory.
  SecretBuffer message(answers.isbn.size() + answers.template1.size() + answers.template2.size() + 3 + 4);
  std::size_t at = 0;
  append(message, at, crypto::bytes_of(answers.isbn));
  append(message, at, zero);
  append(message, at, page1);
  append(message, at, page2);
  append(message, at, zero);
  append(message, at, crypto::bytes_of(answers.template1));
  append(message, at, zero);
  append(message, at, crypto::bytes_of(answers.template2));
  auto seed = crypto::hmac_sha256(crypto::bytes_of(kSigningKeyDerivationLabel), message.span());
  if (!seed) return std::unexpected(seed.error());
  SecretBuffer out(*seed);
  secure_wipe(seed->data(), seed->size());
  return out;
}

Result<std::string> derive_signing_keypair(const PassphraseData& answers) {
  auto seed = derive_signing_seed(answers);
  if (!seed) return std::unexpected(seed.error());
  auto public_key = store_seed(*seed);
  if (!public_key) return public_key;
  kLog.line("Ed25519 signing key derived from book credentials (public: {}...)", logged_part(*public_key));
  return public_key;
}

Result<std::string> generate_signing_keypair() {
  auto seed = crypto::random_secret(crypto::kEd25519SeedSize);
  if (!seed) return std::unexpected(seed.error());
  auto public_key = store_seed(*seed);
  if (!public_key) return public_key;
  kLog.line("Ed25519 signing keypair generated (public key: {}...)", logged_part(*public_key));
  return public_key;
}

void delete_signing_key() {
  // A key that is already gone, or a key store that cannot remove it, leaves nothing to report.
  (void)keystore::remove(kSigningKeyService, kSigningKeyAccount);
  kLog.write("Ed25519 signing key deleted from keyring");
}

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
