// HKDF-SHA-256 through OpenSSL's EVP_KDF, deriving straight into locked memory.
#include "hollistern/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace hollistern::crypto {
namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fetching the method searches the providers and costs more than the derivation itself; the fetched
// method is immutable and may be shared by threads, so it is looked up once and kept for the process.
const EVP_KDF* hkdf_method() {
  static EVP_KDF* const method = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return method;
}

// OSSL_PARAM wants a mutable pointer even for inputs it only reads; an empty input must still
// point somewhere, or the parameter reads as "not given".
std::uint8_t kEmpty[1] = {0};

OSSL_PARAM octets(const char* name, ByteView bytes) {
  void* data = bytes.empty() ? kEmpty : const_cast<std::uint8_t*>(bytes.data());
  return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
}

}  // namespace

Result<SecretBuffer> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length == 0 || length > kHkdfSha256MaxLength) {
    return fail("Failed to derive key: length must be 1 to " + std::to_string(kHkdfSha256MaxLength));
  }
  const EVP_KDF* method = hkdf_method();
  if (method == nullptr) return fail("Failed to derive key: HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(const_cast<EVP_KDF*>(method)));
  if (!ctx) return fail("Failed to derive key: out of memory");

  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  SecretBuffer out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail("Failed to derive key");
  return out;
}

}  // namespace hollistern::crypto
