// Cost of one site password as the daemon derives it for a GeneratePasswordV2 request in a memory
// tier (tier probe, session check, HKDF, rules, encoding), and of the encoding step alone. Run it
// inside scripts/test-env so that the tier probe asks a private key store.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "enclave_testing/sample_answers.h"
#include "storage/site_password.h"
#include "storage/tier.h"

namespace hollistern::enclave::storage {
namespace {

void BM_GeneratePasswordV2(benchmark::State& state) {
  if (probe_storage_tier() == StorageTier::Tpm2) {
    state.SkipWithError("this machine has a TPM: the memory tiers are not in use");
    return;
  }
  EnclaveStorage storage;
  const SecretBuffer seed(Bytes(32, 0x42));
  if (!open_session(storage, enclave::testing::sample_answers(), StorageTier::OsKeychain, seed.clone())) {
    state.SkipWithError("cannot open the session");
    return;
  }
  // A failing derivation would time the error path, so the run stops instead.
  if (!generate_password_v2(storage, "https://www.example.com/login", "alice", 0)) {
    state.SkipWithError("the derivation fails");
    return;
  }
  std::uint32_t counter = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(generate_password_v2(storage, "https://www.example.com/login", "alice", counter++));
  }
}
BENCHMARK(BM_GeneratePasswordV2);

void BM_PolicyEncodeV2(benchmark::State& state) {
  const Bytes site_key(32, 0x17);
  const PasswordRules rules{static_cast<std::size_t>(state.range(0)), true, true, true, true};
  for (auto _ : state) benchmark::DoNotOptimize(policy_encode_v2(site_key, rules));
}
BENCHMARK(BM_PolicyEncodeV2)->Arg(20)->Arg(255);

}  // namespace
}  // namespace hollistern::enclave::storage
