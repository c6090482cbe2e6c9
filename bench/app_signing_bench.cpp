// A signed bridge reply's signing step beside a bare Ed25519 signature: the device key as the
// application keeps it between uses, the same key read from the key store for the signature (as it
// was before the key was kept), and OpenSSL signing with a key it already holds. The payload is a
// password reply's. Run it inside the private test environment, which gives the key a key store:
//   scripts/test-env -- build/<dir>/bench/app_signing_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/signature.h"
#include "hollistern/bridge_channel.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/keystore.h"
#include "setup/signing_key.h"

namespace hollistern::app {
namespace {

constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

json::Value reply_payload() {
  return json::Value::object(
      {{"password", json::Value::string("Xq7#mPz!2vLr9@Kd")}, {"username", json::Value::string("alice@example.com")}});
}

void store_key() {
  if (!keystore::write(setup::kSigningKeyService, setup::kSigningKeyAccount, kSeedHex)) {
    std::fprintf(stderr, "app_signing_bench: no key store; run it under scripts/test-env\n");
    std::exit(1);
  }
  setup::forget_signing_key();
}

// The whole step a signed reply takes: canonical text, signature, hex.
void BM_SignedReplyWithTheKeptKey(benchmark::State& state) {
  store_key();
  const json::Value payload = reply_payload();
  for (auto _ : state) benchmark::DoNotOptimize(bridge::sign_response_payload(payload));
}
BENCHMARK(BM_SignedReplyWithTheKeptKey);

// The same step when every signature reads the key from the key store first.
void BM_SignedReplyReadingTheKeyStore(benchmark::State& state) {
  store_key();
  const json::Value payload = reply_payload();
  for (auto _ : state) {
    setup::forget_signing_key();
    benchmark::DoNotOptimize(bridge::sign_response_payload(payload));
  }
}
BENCHMARK(BM_SignedReplyReadingTheKeyStore);

// The floor: OpenSSL signs the same canonical text with a key it holds ready.
void BM_BareEd25519Signature(benchmark::State& state) {
  const auto seed = codec::hex_decode(kSeedHex).value();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  const std::string text = hollistern::bridge::signed_payload_text(reply_payload());
  crypto::Ed25519Signature signature{};
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = signature.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_BareEd25519Signature);

}  // namespace
}  // namespace hollistern::app
