// Derivations from the set-up answers and the pepper. Each context text names one purpose and is
// used for nothing else, so no two derived keys can ever coincide.
#include "crypto/keys.h"

#include <fmt/format.h>

#include "hollistern/codec.h"
#include "hollistern/crypto/blake3.h"
#include "hollistern/text.h"

namespace hollistern::enclave {
namespace {

constexpr std::string_view kTooFewPepperWords = "Pepper must contain at least 6 words";
static_assert(kMinPepperWords == 6, "kTooFewPepperWords names the minimum");

// Separates the answers' text fields, none of which can hold a NUL, so no two answers collide.
constexpr std::uint8_t kFieldSeparator = 0x00;
constexpr char kWordSeparator = ' ';

// The fingerprint shows 8 bytes, enough for a person to spot a mismatch at a glance.
constexpr std::size_t kFingerprintBytes = 8;
constexpr std::size_t kFingerprintGroupBytes = 2;

void append_le16(SecretBuffer& out, std::size_t& at, std::uint16_t value) {
  out.data()[at++] = static_cast<std::uint8_t>(value & 0xFF);
  out.data()[at++] = static_cast<std::uint8_t>(value >> 8);
}

void append_text(SecretBuffer& out, std::size_t& at, std::string_view text) {
  for (const char c : text) out.data()[at++] = static_cast<std::uint8_t>(c);
}

}  // namespace

SecretBuffer answers_bytes(const PassphraseData& answers) {
  constexpr std::size_t kFixedBytes = 3 * sizeof kFieldSeparator + 2 * sizeof(std::uint16_t);
  SecretBuffer out(answers.isbn.size() + answers.template1.size() + answers.template2.size() + kFixedBytes);
  std::size_t at = 0;
  append_text(out, at, answers.isbn);
  out.data()[at++] = kFieldSeparator;
  append_le16(out, at, answers.page1);
  append_le16(out, at, answers.page2);
  out.data()[at++] = kFieldSeparator;
  append_text(out, at, answers.template1);
  out.data()[at++] = kFieldSeparator;
  append_text(out, at, answers.template2);
  return out;
}

Result<SecretBuffer> normalise_pepper(std::string_view pepper) {
  SecretBuffer joined(pepper.size());  // never longer than the input
  std::size_t length = 0;
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < pepper.size();) {
    if (const std::size_t space = text::white_space_at(pepper, i); space > 0) {
      in_word = false;
      i += space;
      continue;
    }
    if (!in_word) {
      if (words > 0) joined.data()[length++] = static_cast<std::uint8_t>(kWordSeparator);
      ++words;
      in_word = true;
    }
    joined.data()[length++] = static_cast<std::uint8_t>(pepper[i++]);
  }
  if (words < kMinPepperWords) return fail(std::string(kTooFewPepperWords));
  return SecretBuffer(joined.span().first(length));
}

// constexpr gives these internal linkage: each text belongs to this file's one derivation.
constexpr std::string_view kMasterSeedSaltContext = "hollistern 2026-12 master seed salt v1";
SecretBuffer master_seed_salt(const PassphraseData& answers) {
  const SecretBuffer material = answers_bytes(answers);
  return crypto::blake3_derive_key(kMasterSeedSaltContext, material.span(), kMasterSeedSaltSize);
}

Result<SecretBuffer> derive_master_seed(std::string_view pepper, const PassphraseData& answers) {
  auto normalised = normalise_pepper(pepper);
  if (!normalised) return std::unexpected(normalised.error());
  const SecretBuffer salt = master_seed_salt(answers);
  auto seed = crypto::argon2id_raw(normalised->span(), salt.span(), kMasterSeedArgon2Params);
  if (!seed) return fail_composed("Failed to derive the master seed", seed.error());
  return seed;
}

constexpr std::string_view kStorageKeyContext = "hollistern 2026-12 storage key v1";
SecretBuffer derive_keyring_key_v1(const PassphraseData& answers) {
  const SecretBuffer material = answers_bytes(answers);
  return crypto::blake3_derive_key(kStorageKeyContext, material.span(), kStorageKeySize);
}

constexpr std::string_view kSeedCheckContext = "hollistern 2026 seed check v1";
// 128 bits: a wrong pepper passes the check only by a collision.
constexpr std::size_t kSeedCheckBytes = 16;
std::string seed_check(crypto::ByteView seed) {
  const SecretBuffer check = crypto::blake3_derive_key(kSeedCheckContext, seed, kSeedCheckBytes);
  return codec::hex_encode(check.span());
}

constexpr std::string_view kFingerprintContext = "hollistern 2026-12 fingerprint v1";
std::string verification_fingerprint(const PassphraseData& answers) {
  const SecretBuffer material = answers_bytes(answers);
  const SecretBuffer digest = crypto::blake3_derive_key(kFingerprintContext, material.span(), kFingerprintBytes);
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0 && i % kFingerprintGroupBytes == 0) out += '-';
    out += fmt::format("{:02X}", digest.data()[i]);
  }
  return out;
}

}  // namespace hollistern::enclave
