// update_settings with its atomic write: the pretty form, a temporary file flushed to disk, the
// rename over "settings.json" and the directory flush. Writes into $XDG_CONFIG_HOME: run it as
//   scripts/test-env -- build/plain/bench/app_settings_bench
#include <benchmark/benchmark.h>

#include "session/boot_clock.h"
#include "session/session_manager.h"

namespace hollistern::app::session {
namespace {

void BM_UpdateSettings(benchmark::State& state) {
  SessionManager manager(boot_clock(), SessionSettings{});
  SessionSettings settings;
  for (auto _ : state) {
    settings.inactivity_timeout_minutes = settings.inactivity_timeout_minutes % 60 + 1;
    if (auto saved = manager.update_settings(settings); !saved) state.SkipWithError(saved.error().chain().c_str());
  }
}
BENCHMARK(BM_UpdateSettings)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace hollistern::app::session
