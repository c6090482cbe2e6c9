// Ed25519 through OpenSSL's EVP_PKEY interface; the seed is handed to OpenSSL for each call and
// nothing is cached, so no private key outlives the caller's SecretBuffer (OpenSSL wipes its copy
// when the key is freed).
#include "hollistern/crypto/ed25519.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace hollistern::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, PkeyFree>;

// EVP_DigestSign/Verify read the message through a pointer that must be valid even when empty.
constexpr std::uint8_t kEmpty[1] = {0};
const std::uint8_t* data_or_empty(ByteView bytes) { return bytes.empty() ? kEmpty : bytes.data(); }

Result<Pkey> private_key(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return fail("Ed25519 seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("Ed25519 private key rejected");
  return key;
}

// OpenSSL's key from both halves: with the public half given it is not derived again.
Result<Pkey> private_key(const Ed25519KeyPair& pair) {
  if (pair.seed.size() != kEd25519SeedSize) return fail("Ed25519 seed must be 32 bytes");
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  // OSSL_PARAM takes non-const pointers; OpenSSL only copies from them.
  auto* seed = const_cast<std::uint8_t*>(pair.seed.data());
  auto* public_key = const_cast<std::uint8_t*>(pair.public_key.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, seed, pair.seed.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_key, pair.public_key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params)) != 1) {
    return fail("Ed25519 private key rejected");
  }
  return Pkey(raw);
}

Result<Ed25519Signature> sign_with(EVP_PKEY* key, ByteView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature out{};
  std::size_t size = out.size();
  // Pure Ed25519 takes no digest: the message is hashed inside the signature scheme.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &size, data_or_empty(message), message.size()) != 1 || size != out.size()) {
    return fail("Failed to sign with Ed25519");
  }
  return out;
}

Result<Ed25519PublicKey> public_key_of(EVP_PKEY* key) {
  Ed25519PublicKey out{};
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != out.size()) {
    return fail("Ed25519 public key unavailable");
  }
  return out;
}

}  // namespace

Result<Ed25519KeyPair> ed25519_key_pair(ByteView seed) {
  auto public_key = ed25519_public_key(seed);
  if (!public_key) return fail("Failed to create Ed25519 key pair", public_key.error());
  return Ed25519KeyPair{SecretBuffer(seed), *public_key};
}

Result<Ed25519PublicKey> ed25519_public_key(ByteView seed) {
  auto key = private_key(seed);
  if (!key) return fail("Failed to derive Ed25519 public key", key.error());
  auto out = public_key_of(key->get());
  if (!out) return fail("Failed to derive Ed25519 public key", out.error());
  return out;
}

Result<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message) {
  auto key = private_key(seed);
  if (!key) return fail("Failed to sign with Ed25519", key.error());
  return sign_with(key->get(), message);
}

Result<Ed25519Signature> ed25519_sign(const Ed25519KeyPair& pair, ByteView message) {
  auto key = private_key(pair);
  if (!key) return fail("Failed to sign with Ed25519", key.error());
  return sign_with(key->get(), message);
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message), message.size()) == 1;
}

}  // namespace hollistern::crypto
