// Costs of the crypto primitives on the paths users wait for: hashing a record, deriving a key,
// signing an assertion, wrapping a session key, and the PIN's Argon2id at its real parameters.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "hollistern/crypto/argon2.h"
#include "hollistern/crypto/blake3.h"
#include "hollistern/crypto/ecdsa_p256.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/crypto/hkdf.h"
#include "hollistern/crypto/mlkem768.h"

namespace hollistern::crypto {
namespace {

// Any failure makes the numbers meaningless, so the run stops rather than timing an error path.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    std::abort();
  }
  return std::move(*r);
}

void BM_Blake3_1KiB(benchmark::State& state) {
  const Bytes data(1024, 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(blake3_hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Blake3_1KiB);

void BM_HkdfSha256_32Bytes(benchmark::State& state) {
  const Bytes ikm(32, 0x11);
  const Bytes salt(32, 0x22);
  for (auto _ : state) benchmark::DoNotOptimize(must(hkdf_sha256(salt, ikm, bytes_of("bench"), 32)));
}
BENCHMARK(BM_HkdfSha256_32Bytes);

void BM_EcdsaP256_Sign(benchmark::State& state) {
  const Bytes key(kP256PrivateKeySize, 0x42);
  const Bytes message(100, 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(must(p256_sign(key, message)));
}
BENCHMARK(BM_EcdsaP256_Sign);

void BM_Ed25519_Sign(benchmark::State& state) {
  const Bytes seed(kEd25519SeedSize, 0x42);
  const Bytes message(100, 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(must(ed25519_sign(seed, message)));
}
BENCHMARK(BM_Ed25519_Sign);

void BM_Argon2id_PinParameters(benchmark::State& state) {
  const Bytes salt(kPinArgon2SaltSize, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(must(argon2id_raw(bytes_of("123456"), salt, kPinArgon2Params)));
}
BENCHMARK(BM_Argon2id_PinParameters)->Unit(benchmark::kMillisecond);

void BM_MlKem768_Encapsulate(benchmark::State& state) {
  std::array<std::uint8_t, mlkem768::kSeedBytes> seed{};
  seed.fill(0x42);
  const mlkem768::KeyPair pair = mlkem768::keygen_from_seed(seed);
  for (auto _ : state) benchmark::DoNotOptimize(must(mlkem768::encapsulate(pair.public_key)));
}
BENCHMARK(BM_MlKem768_Encapsulate);

}  // namespace
}  // namespace hollistern::crypto
