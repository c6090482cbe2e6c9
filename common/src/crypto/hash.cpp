// Digests and HMACs through OpenSSL's one-shot calls; one template serves the three hashes so the
// per-variant code is a table of EVP_MD getters, not three copies.
#include "hollistern/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <climits>
#include <mutex>

namespace hollistern::crypto {
namespace {

// OpenSSL treats a null pointer as "no key" rather than "empty key", so empty inputs point here.
constexpr std::uint8_t kEmpty[1] = {0};

const std::uint8_t* data_or_empty(ByteView bytes) { return bytes.empty() ? kEmpty : bytes.data(); }

template <std::size_t N>
Result<std::array<std::uint8_t, N>> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (EVP_Digest(data_or_empty(data), data.size(), out.data(), &size, md, nullptr) != 1 || size != N) {
    return fail("Failed to compute digest");
  }
  return out;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> hmac(const EVP_MD* md, ByteView key, ByteView data) {
  if (key.size() > static_cast<std::size_t>(INT_MAX)) return fail("Failed to compute HMAC: key too long");
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (HMAC(md, data_or_empty(key), static_cast<int>(key.size()), data_or_empty(data), data.size(), out.data(), &size) ==
          nullptr ||
      size != N) {
    return fail("Failed to compute HMAC");
  }
  return out;
}

}  // namespace

Result<Sha1Digest> sha1(ByteView data) { return digest<kSha1Size>(EVP_sha1(), data); }
Result<Sha256Digest> sha256(ByteView data) { return digest<kSha256Size>(EVP_sha256(), data); }
Result<Sha512Digest> sha512(ByteView data) { return digest<kSha512Size>(EVP_sha512(), data); }

Result<Sha1Digest> hmac_sha1(ByteView key, ByteView data) { return hmac<kSha1Size>(EVP_sha1(), key, data); }
Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data) { return hmac<kSha256Size>(EVP_sha256(), key, data); }
Result<Sha512Digest> hmac_sha512(ByteView key, ByteView data) { return hmac<kSha512Size>(EVP_sha512(), key, data); }

struct HmacSha256Key::Context {
  ~Context() {
    EVP_MAC_CTX_free(ctx);  // cleanses the key it holds
    EVP_MAC_free(mac);
  }
  std::mutex mutex;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;  // keyed; null when the library could not set it up
};

HmacSha256Key::HmacSha256Key(ByteView key) : context_(std::make_unique<Context>()) {
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  context_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (context_->mac == nullptr) return;
  context_->ctx = EVP_MAC_CTX_new(context_->mac);
  if (context_->ctx != nullptr && EVP_MAC_init(context_->ctx, data_or_empty(key), key.size(), params) != 1) {
    EVP_MAC_CTX_free(context_->ctx);
    context_->ctx = nullptr;
  }
}

HmacSha256Key::~HmacSha256Key() = default;

Result<Sha256Digest> HmacSha256Key::mac(ByteView data) const {
  std::lock_guard lock(context_->mutex);
  EVP_MAC_CTX* ctx = context_->ctx;
  Sha256Digest out{};
  std::size_t size = 0;
  // A null key restarts the context with the key it was given.
  if (ctx == nullptr || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx, data_or_empty(data), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &size, out.size()) != 1 || size != out.size()) {
    return fail("Failed to compute HMAC");
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hollistern::crypto
