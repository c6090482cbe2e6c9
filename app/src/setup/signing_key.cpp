// Making, storing, reading and using the device signing key.
#include "setup/signing_key.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/crypto/random.h"
#include "hollistern/guarded.h"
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

// The device key as last read from the key store or stored there, ready to sign, in locked memory.
// Empty until the first read that succeeds and again after a removal: a read that fails is never
// kept, so the next use reads again. Every reader and writer of the entry holds the lock across
// its key-store call, so the kept key is never older than the stored one; a signature holds its own
// share of the key and runs outside the lock.
using KeptKey = std::shared_ptr<const crypto::Ed25519KeyPair>;
Guarded<KeptKey>& kept_key() {
  static Guarded<KeptKey> kept;
  return kept;
}

// The kept key, read from the key store first when there is none.
std::expected<KeptKey, KeyError> ready_key(std::string_view malformed_context) {
  auto kept = kept_key().lock();
  if (*kept) return *kept;
  auto seed = read_seed(malformed_context);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto pair = crypto::ed25519_key_pair(seed->span());
  if (!pair) return std::unexpected(KeyError{KeyFailure::Malformed, std::move(pair.error())});
  *kept = std::make_shared<const crypto::Ed25519KeyPair>(std::move(*pair));
  return *kept;
}

// Stores `seed` as the device key, keeps it in place of the earlier one and gives its public half
// in hex; the earlier key stays, stored and kept, when the key store refuses the write.
Result<std::string> store_seed(const SecretBuffer& seed) {
  auto pair = crypto::ed25519_key_pair(seed.span());
  if (!pair) return std::unexpected(pair.error());
  const SecretBuffer seed_hex = codec::hex_encode_secret(seed.span());
  auto kept = kept_key().lock();
  if (auto stored = keystore::write(kSigningKeyService, kSigningKeyAccount, seed_hex.view()); !stored) {
    return fail_composed("Failed to store signing key", stored.error());
  }
  std::string public_hex = codec::hex_encode(pair->public_key);
  *kept = std::make_shared<const crypto::Ed25519KeyPair>(std::move(*pair));
  return public_hex;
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
  auto kept = kept_key().lock();
  // A key that is already gone, or a key store that cannot remove it, leaves nothing to report;
  // either way the next use reads the key store again.
  (void)keystore::remove(kSigningKeyService, kSigningKeyAccount);
  kept->reset();
  kLog.write("Ed25519 signing key deleted from keyring");
}

void forget_signing_key() { kept_key().lock()->reset(); }

Result<std::string> sign_payload(crypto::ByteView payload) {
  auto key = ready_key("Invalid signing key");
  if (!key) {
    if (key.error().kind == KeyFailure::Malformed) return std::unexpected(key.error().cause);
    return fail_composed("No signing key found", key.error().cause);
  }
  auto signature = crypto::ed25519_sign(**key, payload);
  if (!signature) return std::unexpected(signature.error());
  return codec::hex_encode(*signature);
}

Result<std::optional<std::string>> get_signing_public_key() {
  auto key = ready_key("Invalid signing key in keyring");
  if (!key) {
    if (key.error().kind == KeyFailure::Malformed) return std::unexpected(key.error().cause);
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(codec::hex_encode((*key)->public_key));
}

Result<std::string> ensure_signing_keypair() {
  auto key = get_signing_public_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail(std::string(kNoSigningKeyYet));
  return std::move(**key);
}

}  // namespace hollistern::app::setup
