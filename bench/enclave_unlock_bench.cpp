// Time per unlock of the daemon's session: with the pepper (one Argon2id derivation of the master
// seed, plus the PIN verifier and the PIN-sealed seed) and with the PIN (one verification and one
// unsealing). Needs a key store: run it as
//   scripts/test-env -- build/bench/enclave_unlock_bench
// (add --tpm to measure the TPM tier, where the seed is sealed to and unsealed from the TPM).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "enclave_testing/sample_answers.h"
#include "storage/lifecycle.h"

namespace hollistern::enclave::storage {
namespace {

using enclave::testing::kSamplePepper;
using enclave::testing::kSamplePin;
using enclave::testing::sample_answers;

EnclaveStorage& configured_storage() {
  static EnclaveStorage storage;
  static const bool ready = [] {
    if (!setup_passphrase(storage, sample_answers()) || !unlock_session(storage, kSamplePepper)) {
      std::fputs("enclave_unlock_bench: no key store here; run it under scripts/test-env\n", stderr);
      std::exit(1);
    }
    return true;
  }();
  (void)ready;
  return storage;
}

void BM_UnlockWithPepper(benchmark::State& state) {
  EnclaveStorage& storage = configured_storage();
  for (auto _ : state) {
    auto tier = unlock_session(storage, kSamplePepper);
    if (!tier) state.SkipWithError(tier.error().message().c_str());
  }
}
BENCHMARK(BM_UnlockWithPepper)->Unit(benchmark::kMillisecond);

void BM_UnlockWithPin(benchmark::State& state) {
  EnclaveStorage& storage = configured_storage();
  for (auto _ : state) {
    auto tier = unlock_session_with_pin(storage, kSamplePin);
    if (!tier) state.SkipWithError(tier.error().message().c_str());
  }
}
BENCHMARK(BM_UnlockWithPin)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::enclave::storage
