// ChaCha20-Poly1305 through OpenSSL's EVP cipher interface. Opening decrypts into locked memory and
// wipes it again unless the tag verifies, so a forged message never yields plaintext.
#include "hollistern/crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace hollistern::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP lengths are ints; anything longer is refused up front rather than truncated.
constexpr std::size_t kMaxInput = INT_MAX - kAeadTagSize;

bool sizes_ok(ByteView key, ByteView nonce) { return key.size() == kAeadKeySize && nonce.size() == kAeadNonceSize; }

// Sets up `ctx` for one direction (1 encrypt, 0 decrypt) and feeds the associated data.
bool start(EVP_CIPHER_CTX* ctx, int encrypt, ByteView key, ByteView nonce, ByteView associated_data) {
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceSize), nullptr) != 1) {
    return false;
  }
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) return false;
  if (associated_data.empty()) return true;
  int ignored = 0;
  return EVP_CipherUpdate(ctx, nullptr, &ignored, associated_data.data(), static_cast<int>(associated_data.size())) ==
         1;
}

}  // namespace

namespace detail {

Result<Bytes> aead_seal_with_ad(ByteView key, ByteView nonce, ByteView associated_data, ByteView plaintext) {
  if (!sizes_ok(key, nonce)) return fail("Failed to encrypt: key must be 32 bytes and nonce 12 bytes");
  if (plaintext.size() > kMaxInput || associated_data.size() > kMaxInput) {
    return fail("Failed to encrypt: input too long");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !start(ctx.get(), 1, key, nonce, associated_data)) return fail("Failed to encrypt");

  Bytes out(plaintext.size() + kAeadTagSize);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return fail("Failed to encrypt");
  }
  int final_written = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size()) {
    return fail("Failed to encrypt");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail("Failed to encrypt");
  }
  return out;
}

Result<SecretBuffer> aead_open_with_ad(ByteView key, ByteView nonce, ByteView associated_data, ByteView sealed) {
  if (!sizes_ok(key, nonce) || sealed.size() < kAeadTagSize || sealed.size() > INT_MAX ||
      associated_data.size() > kMaxInput) {
    return fail(kDecryptionFailed);
  }
  const ByteView ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  const ByteView tag = sealed.last(kAeadTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !start(ctx.get(), 0, key, nonce, associated_data)) return fail(kDecryptionFailed);
  // OpenSSL reads the expected tag but takes a mutable pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return fail(kDecryptionFailed);
  }
  SecretBuffer out(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_CipherUpdate(ctx.get(), out.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    return fail(kDecryptionFailed);
  }
  // ChaCha20-Poly1305 emits nothing at the end; the final call only checks the tag. A one-byte
  // scratch keeps the output pointer valid when the plaintext is empty.
  std::uint8_t scratch[1];
  int final_written = 0;
  if (EVP_CipherFinal_ex(ctx.get(), scratch, &final_written) != 1 || final_written != 0 ||
      static_cast<std::size_t>(written) != ciphertext.size()) {
    return fail(kDecryptionFailed);  // `out` wipes itself on the way out
  }
  return out;
}

}  // namespace detail

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView plaintext) {
  return detail::aead_seal_with_ad(key, nonce, {}, plaintext);
}

Result<SecretBuffer> aead_open(ByteView key, ByteView nonce, ByteView sealed) {
  return detail::aead_open_with_ad(key, nonce, {}, sealed);
}

}  // namespace hollistern::crypto
