// Reading bridge requests as the application does: a "password_request", and a "create_passkey"
// whose two byte arrays hold 64 KiB each (about 450 KB of text). Reports time per request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bridge/messages.h"

namespace {

constexpr std::size_t kArrayBytes = 64 * 1024;

// Builds a JSON array of n numbers from 0 to 255; n = 0 gives "[]". As 37 is odd, each run of 256
// elements holds every byte value once, so one-, two- and three-digit numbers are mixed: i = 7
// gives 259 % 256 = 3.
std::string byte_array(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += std::to_string((i * 37) % 256);
  }
  return out + "]";
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto message = hollistern::app::bridge::parse_ipc_message(text);
    if (!message) state.SkipWithError(message.error().message().c_str());
    // Keeps the parsed message observable, so the optimizer cannot drop the work being timed.
    benchmark::DoNotOptimize(message);
  }
  // Total text parsed, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParsePasswordRequest(benchmark::State& state) {
  run(state,
      R"({"type":"password_request","session_id":"Zq8kP3mW1xY7","site":"example.com","username":"ada@example.com","url":"https://www.example.com/login?next=%2Fhome"})");
}
BENCHMARK(BM_ParsePasswordRequest);

void BM_ParseCreatePasskey64KiB(benchmark::State& state) {
  // The text is built once, before run's loop starts, so its assembly is not timed.
  run(state, R"({"type":"create_passkey","site":"example.com","rp_id":"example.com","user_id":)" +
                 byte_array(kArrayBytes) + R"(,"user_name":"ada","user_display_name":null,"challenge":)" +
                 byte_array(kArrayBytes) + R"(,"version":1})");
}
BENCHMARK(BM_ParseCreatePasskey64KiB)->Unit(benchmark::kMillisecond);

}  // namespace
