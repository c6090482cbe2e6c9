// Cost of one TOTP code as the daemon computes it for a GetTotpCode request, per algorithm, and of
// checking a typed code (three codes) while an account is being set up.
#include <benchmark/benchmark.h>

#include "totp.h"

namespace hollistern::enclave::totp {
namespace {

// A typical provisioned secret: 20 bytes, six digits, 30-second steps.
TotpConfig typical(TotpAlgorithm algorithm) {
  return TotpConfig{SecretBytes(20, 0x5a), algorithm, 6, 30, "Issuer", "account"};
}

// A fixed time in 2026; the time moves by one step per iteration so no two codes share a counter.
constexpr std::uint64_t kStartTime = 1'796'083'200;

// A failing configuration would time the error path, so the run stops instead.
bool makes_codes(benchmark::State& state, const TotpConfig& config) {
  if (totp_code(config, kStartTime)) return true;
  state.SkipWithError("the configuration makes no codes");
  return false;
}

void BM_TotpCode(benchmark::State& state, TotpAlgorithm algorithm) {
  const TotpConfig config = typical(algorithm);
  if (!makes_codes(state, config)) return;
  std::uint64_t t = kStartTime;
  for (auto _ : state) {
    benchmark::DoNotOptimize(totp_code(config, t));
    t += config.period;
  }
}
BENCHMARK_CAPTURE(BM_TotpCode, sha1, TotpAlgorithm::SHA1);
BENCHMARK_CAPTURE(BM_TotpCode, sha256, TotpAlgorithm::SHA256);
BENCHMARK_CAPTURE(BM_TotpCode, sha512, TotpAlgorithm::SHA512);

void BM_ValidateTotpSetup_Miss(benchmark::State& state) {
  const TotpConfig config = typical(TotpAlgorithm::SHA1);
  if (!makes_codes(state, config)) return;
  for (auto _ : state) benchmark::DoNotOptimize(validate_totp_setup(config, "000000", kStartTime));
}
BENCHMARK(BM_ValidateTotpSetup_Miss);

}  // namespace
}  // namespace hollistern::enclave::totp
