// The installation's two repeated costs: get_setup_status on a populated home (the wizard asks for it
// after every step), and the silent upgrade over three manifests (host copy, three rewrites, marker).
// Uses the key store for the signing-key check after each manifest: run it as
//   scripts/test-env -- build/plain/bench/app_setup_bench
#include <benchmark/benchmark.h>

#include "app_testing/install_test_support.h"
#include "setup/setup_status.h"
#include "setup/signing_key.h"
#include "setup/upgrade.h"

namespace hollistern::app::setup {
namespace {

using hollistern::testing::TempHome;

constexpr const char* kStandInHost = "/bin/true";
constexpr std::string_view kId = "abcdefghijklmnopabcdefghijklmnop";

void populate(const TempHome& home) {
  TempHome::put(home.bin() / "hollistern-host", "host", 0755);
  for (const auto& dir : {home.chrome_manifests(), home.chromium_manifests()}) {
    TempHome::put(dir / "com.hollistern.host.json", manifest_text(BrowserType::Chrome, home.bin(), kId));
  }
  TempHome::put(home.firefox_manifests() / "com.hollistern.host.json",
                manifest_text(BrowserType::Firefox, home.bin(), "hollistern@hollistern.com"));
  TempHome::put(home.extensions() / "hollistern-chrome.zip", "zip");
  TempHome::put(home.extensions() / "hollistern-firefox.xpi", "xpi");
  TempHome::put(home.units() / "tarnwick-enclave.service", "[Unit]\n");
  TempHome::put(home.units() / "hollistern.service", "[Unit]\n");
}

void BM_GetSetupStatus(benchmark::State& state) {
  TempHome home;
  populate(home);
  for (auto _ : state) {
    auto status = to_wire(get_setup_status());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GetSetupStatus)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SilentUpgradeOfThreeManifests(benchmark::State& state) {
  TempHome home;
  populate(home);
  TempHome::put(home.outside("resources/bin/hollistern-host"), TempHome::read(kStandInHost), 0755);
  const HostSources sources{home.outside("resources"), std::nullopt, hollistern::testing::file_digest(kStandInHost)};
  (void)generate_signing_keypair();  // so that the check after each manifest finds a key
  for (auto _ : state) {
    if (auto upgraded = silent_setup_upgrade(sources); !upgraded) state.SkipWithError(upgraded.error().chain().c_str());
  }
}
BENCHMARK(BM_SilentUpgradeOfThreeManifests)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace hollistern::app::setup
