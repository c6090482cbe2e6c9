// What the TPM tier costs: one seal (at every passphrase unlock) and one unseal (at every password
// derivation, since the seed is never kept in memory), each a whole open-use-close of the TPM.
// It needs a TPM; run it against the test environment's software TPM:
//   scripts/test-env --tpm -- build/bench/enclave_tpm_bench
// Without $TARNWICK_TPM_TCTI it skips. It overwrites "master_seed.tpm", so it also insists on the
// private data directory of scripts/test-env.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "hollistern/crypto/bytes.h"
#include "storage/tpm.h"

namespace hollistern::enclave::storage {
namespace {

// Set by scripts/test-env for the private HOME and data directory it makes.
constexpr char kTestRootVariable[] = "HOLLISTERN_TEST_ROOT";

// Why this run cannot measure anything, or null when it can.
const char* skip_reason() {
  const char* tcti = std::getenv(kTctiVariable);
  if (tcti == nullptr || *tcti == '\0') {
    return "TARNWICK_TPM_TCTI is not set: run as scripts/test-env --tpm -- build/bench/enclave_tpm_bench";
  }
  if (std::getenv(kTestRootVariable) == nullptr) {
    return "not inside scripts/test-env: refusing to overwrite the real master_seed.tpm";
  }
  return nullptr;
}

const crypto::Bytes kSeed(32, 0x5c);

// Any failure makes the numbers meaningless, so the run stops rather than timing an error path.
void must(const Status& status) {
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().chain().c_str());
    std::abort();
  }
}

void BM_SealMasterSeed(benchmark::State& state) {
  if (const char* reason = skip_reason()) {
    state.SkipWithError(reason);
    return;
  }
  must(seal_master_seed(kSeed));  // the first seal may create the wrapping key: not timed
  for (auto _ : state) must(seal_master_seed(kSeed));
}
BENCHMARK(BM_SealMasterSeed)->Unit(benchmark::kMillisecond);

void BM_UnsealMasterSeed(benchmark::State& state) {
  if (const char* reason = skip_reason()) {
    state.SkipWithError(reason);
    return;
  }
  must(seal_master_seed(kSeed));
  for (auto _ : state) {
    auto seed = unseal_master_seed();
    if (!seed) {
      std::fprintf(stderr, "%s\n", seed.error().chain().c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(seed->data());
  }
}
BENCHMARK(BM_UnsealMasterSeed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::enclave::storage
