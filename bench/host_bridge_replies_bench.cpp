// Reading the largest ordinary bridge reply as the host does: "passkeys_for_rp" with 50 passkey
// objects. Reports time per reply.
#include <benchmark/benchmark.h>

#include <string>

#include "messaging/ipc_response.h"

namespace {

constexpr int kPasskeys = 50;

std::string passkeys_for_rp() {
  std::string text = R"({"type":"passkeys_for_rp","passkeys":[)";
  for (int i = 0; i < kPasskeys; ++i) {
    // The comma goes before every object but the first, as JSON allows none after the last.
    if (i > 0) text += ',';
    text +=
        R"({"counter":)" + std::to_string(i) +
        R"(,"created_at":1767000000,"credential_id":[12,34,56,78,90,12,34,56,78,90,12,34,56,78,90,12,34,56,78,90,12,34,56,78,90,12,34,56,78,90,12,34],"last_used_at":1767000100,"rp_id":"example.com","user_handle":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"username":"user)" +
        std::to_string(i) + R"(@example.com","version":1})";
  }
  return text + R"(],"active_credential_id":[12,34,56,78]})";
}

void BM_ReadPasskeysForRp50(benchmark::State& state) {
  // Built once, outside the timed loop, so that only the reading is measured.
  const std::string text = passkeys_for_rp();
  for (auto _ : state) {
    auto reply = hollistern::host::read_ipc_response_json(text);
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  // Total bytes read over all iterations, from which the library derives a throughput beside the
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPasskeysForRp50)->Unit(benchmark::kMicrosecond);

}  // namespace
