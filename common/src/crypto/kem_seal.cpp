// The KEM sealing shared by the daemon's version-2 blobs and the session-key wrap.
#include "hollistern/crypto/kem_seal.h"

#include <fmt/format.h>

#include <utility>

#include "hollistern/crypto/aead.h"
#include "hollistern/crypto/hkdf.h"
#include "hollistern/crypto/mlkem768.h"

namespace hollistern::crypto {
namespace {

// Seals data to an ML-KEM-768 public key: a shared secret is encapsulated, HKDF turns it into an
// AEAD key, and the plaintext is encrypted under that key. The result is the KEM ciphertext, then
// the nonce, then the AEAD output, and opening splits it in that order. Both sides must pass the
// same salt and info, or their keys differ and authentication fails. The nonce-prefixed layer also
// works alone with a caller's key.
constexpr std::string_view kDecryptionFailedText = "Decryption failed (tampered data?): {}";
std::unexpected<Error> decryption_failure(const Error& cause) {
  return fail(fmt::format(kDecryptionFailedText, cause.message()), cause);
}

// The key of one KEM-sealed message; ChaCha20-Poly1305 takes 32 bytes.
Result<SecretBuffer> kem_message_key(ByteView shared_secret, ByteView salt, std::string_view info) {
  return hkdf_sha256(salt, shared_secret, bytes_of(info), kAeadKeySize);
}

}  // namespace

// Draws a new nonce on each call, since ChaCha20-Poly1305 loses its protection when a key and
// nonce pair repeats, and puts it in front, where open_with_nonce reads it.
Result<Bytes> seal_with_nonce(ByteView key, ByteView plaintext, RandomSource& random) {
  auto nonce = random_bytes(kAeadNonceSize, random);
  if (!nonce) return fail_composed("Failed to make a nonce", nonce.error());
  auto sealed = aead_seal(key, *nonce, plaintext);
  if (!sealed) return fail_composed("Encryption failed", sealed.error());
  Bytes out = std::move(*nonce);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBuffer> open_with_nonce(ByteView key, ByteView data) {
  // A body shorter than a nonce is damaged like any other that does not authenticate.
  if (data.size() < kAeadNonceSize) return decryption_failure(Error(kDecryptionFailed));
  auto opened = aead_open(key, data.first(kAeadNonceSize), data.subspan(kAeadNonceSize));
  if (!opened) return decryption_failure(opened.error());
  return opened;
}

Result<Bytes> kem_seal(ByteView public_key, ByteView salt, std::string_view info, ByteView plaintext,
                       RandomSource& random) {
  // Drawn before the nonce. Encapsulation is deterministic in this message, so the order of draws
  // affects the output for a replayed random source.
  auto message = random_secret(mlkem768::kMessageBytes, random);
  if (!message) return fail_composed("Failed to make an encapsulation", message.error());
  auto encapsulation = mlkem768::encapsulate_from_message(
      public_key, std::span<const std::uint8_t, mlkem768::kMessageBytes>(message->data(), mlkem768::kMessageBytes));
  if (!encapsulation) return fail_composed("ML-KEM encapsulation failed", encapsulation.error());
  auto key = kem_message_key(encapsulation->shared_secret.span(), salt, info);
  if (!key) return fail_composed("Key derivation failed", key.error());
  auto body = seal_with_nonce(key->span(), plaintext, random);
  if (!body) return std::unexpected(body.error());
  Bytes out = std::move(encapsulation->ciphertext);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<KemOpened> kem_open(ByteView secret_key, ByteView salt, std::string_view info, ByteView sealed) {
  constexpr std::size_t kMinSealedSize = mlkem768::kCiphertextBytes + kAeadNonceSize;
  // Keeps the split at byte 1088 in range. Input of exactly the minimum size passes and hands
  // aead_open an empty body.
  if (sealed.size() < kMinSealedSize) return fail(fmt::format("KEM-sealed data too short ({} bytes)", sealed.size()));
  // With an intact key, an altered ciphertext of the right length still succeeds here: implicit
  // rejection yields an unrelated secret, so tampering surfaces only when open_with_nonce fails.
  auto shared = mlkem768::decapsulate(secret_key, sealed.first(mlkem768::kCiphertextBytes));
  if (!shared) return fail_composed("ML-KEM decapsulation failed", shared.error());
  auto key = kem_message_key(shared->span(), salt, info);
  if (!key) return fail_composed("Key derivation failed", key.error());
  auto plaintext = open_with_nonce(key->span(), sealed.subspan(mlkem768::kCiphertextBytes));
  if (!plaintext) return std::unexpected(plaintext.error());
  return KemOpened{std::move(*plaintext), std::move(*shared)};
}

}  // namespace hollistern::crypto
