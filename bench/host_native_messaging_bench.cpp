// hollistern-host under the loads the browser puts on it. The browser starts a new host for every
// one-shot message, so the cold start to the first reply is the figure users feel (for a message that
// reads the key store and for one that needs none), timed from the spawn to the reply's last byte and
// shown beside the same one-shot through cat (the exec floor: a process that links only the C
// library); the one that needs none is also timed through Chromium's sendNativeMessage beside a
// host that is only a shell's exec of cat. A port keeps one host and pays round trips, shown beside a
// raw pipe ping-pong of the same sizes through cat. Then the reading of the largest request (a 1 MiB
// store_sites body) and the largest site data whose reply fits a frame (786,405 bytes) stored and read
// back through gnome-keyring.
// Run inside scripts/test-env (private keyring): scripts/test-env -- build/<dir>/bench/host_native_messaging_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handler/handler.h"
#include "hollistern/codec.h"
#include "hollistern/testing/child_process.h"
#include "host_bench_support.h"
#include "host_testing/headless_browser.h"
#include "host_testing/native_host.h"
#include "keyring_storage/keyring_storage.h"
#include "messaging/request.h"
#include "messaging/utc_time.h"

namespace {

using hollistern::testing::NativeHost;
using hollistern::testing::NativeHostOptions;
using Clock = std::chrono::steady_clock;
using hollistern::host::bench::report_percentiles;

constexpr std::string_view kMetadataRequest = R"({"action":"get_sync_metadata"})";
constexpr std::string_view kSessionRequest = R"({"action":"get_session","session_id":"s","session_token":"t"})";

NativeHostOptions host_options() { return NativeHostOptions{HOLLISTERN_HOST_BIN, {{"USER", "bench"}}}; }

// The milliseconds from the spawn of `argv` to the last byte of its reply to `body`; the exit that
// follows is not timed (the browser has its answer by then). Nothing when no reply came.
std::optional<double> one_shot_ms(std::vector<std::string> argv, std::string_view body) {
  hollistern::testing::ChildOptions options;
  options.argv = std::move(argv);
  options.env = {{"USER", "bench"}};
  options.keep_stdin_open = true;
  const auto start = Clock::now();
  hollistern::testing::ChildProcess child(std::move(options));
  std::optional<std::string> reply;
  if (child.write_stdin(NativeHost::frame(body))) {
    if (auto header = child.read_stdout_exact(sizeof(std::uint32_t))) {
      std::uint32_t length = 0;
      std::memcpy(&length, header->data(), sizeof length);
      reply = child.read_stdout_exact(length);
    }
  }
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  child.close_stdin();
  (void)child.wait();  // the exit status is not the figure; a host that failed gave no reply
  if (!reply) return std::nullopt;
  return elapsed;
}

// Each iteration: the host's one-shot, then the exec floor's (cat returns the request itself as
// its reply), so both see the same load of the machine.
void one_shot_beside_floor(benchmark::State& state, std::string_view body) {
  std::vector<double> host_ms;
  std::vector<double> floor_ms;
  for (auto _ : state) {
    auto host = one_shot_ms({HOLLISTERN_HOST_BIN, "chrome-extension://bench/"}, body);
    auto floor = one_shot_ms({"/bin/cat"}, body);
    if (!host || !floor) {
      state.SkipWithError("no reply");
      return;
    }
    host_ms.push_back(*host);
    floor_ms.push_back(*floor);
  }
  report_percentiles(state, host_ms);
  report_percentiles(state, floor_ms, "exec_floor_");
}

// A new host per message: start, one get_sync_metadata (which reads the tracker from the key store),
// end of input, exit.
void BM_ColdStartToFirstReply(benchmark::State& state) {
  one_shot_beside_floor(state, kMetadataRequest);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["peak_rss_kib"] = static_cast<double>(children.ru_maxrss);
}
BENCHMARK(BM_ColdStartToFirstReply)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new host per message whose answer needs no key store: a session look-up, answered from the
// session file alone.
void BM_ColdStartWithoutKeyStore(benchmark::State& state) { one_shot_beside_floor(state, kSessionRequest); }
BENCHMARK(BM_ColdStartWithoutKeyStore)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same session look-up as 100 one-shot sendNativeMessage calls from the test extension in
// headless Chromium (timed by the extension with performance.now()), then the same through a host
// that is a shell's exec of cat: Chromium's own cost of starting a host and carrying its reply.
void BM_ChromiumOneShotWithoutKeyStore(benchmark::State& state) {
  const std::filesystem::path floor_host = std::filesystem::path(std::getenv("TMPDIR")) / "cat-host";
  {
    std::ofstream script(floor_host);
    script << "#!/bin/sh\nexec /bin/cat\n";
  }
  std::filesystem::permissions(floor_host, std::filesystem::perms::owner_all);
  const nlohmann::json steps = {{{"name", "one_shot"},
                                 {"form", "one_shot"},
                                 {"message", nlohmann::json::parse(kSessionRequest)},
                                 {"repeat", 100}}};
  const std::string scenario = nlohmann::json({{"steps", steps}}).dump();
  for (auto _ : state) {
    for (const auto& [binary, prefix] : {std::pair{std::filesystem::path(HOLLISTERN_HOST_BIN), std::string()},
                                         std::pair{floor_host, std::string("cat_host_")}}) {
      hollistern::testing::HeadlessBrowser browser({binary, scenario, {{"USER", "bench"}}});
      auto report = browser.report("one_shot", std::chrono::seconds(300));
      if (!report) {
        state.SkipWithError("no report of the one-shot step");
        return;
      }
      const auto value = nlohmann::json::parse(*report);
      if (value.contains("error")) {
        state.SkipWithError(value["error"].dump().c_str());
        return;
      }
      report_percentiles(state, value["times_ms"].get<std::vector<double>>(), prefix);
    }
  }
}
BENCHMARK(BM_ChromiumOneShotWithoutKeyStore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LocalRoundTrip(benchmark::State& state) {
  NativeHost host(host_options());
  std::vector<double> samples;
  std::size_t reply_size = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = host.request(kMetadataRequest);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply) state.SkipWithError("no reply");
    reply_size = reply ? reply->size() : 0;
  }
  host.close_input();
  host.wait();
  report_percentiles(state, samples);
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["reply_bytes"] = static_cast<double>(reply_size);
}
BENCHMARK(BM_LocalRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same traffic through cat: a frame the size of the request out, one the size of the reply
// back (cat returns what it gets, so the request is padded to the reply's size on the way out).
void BM_RawPipePingPong(benchmark::State& state) {
  const std::string reply_sized(
      std::string_view(R"({"success":true,"data":{"config_dirty":false,"deleted_site_count":0,"dirty_site_count":0,)"
                       R"("last_sync":1798390322,"sync_version":0}})")
          .size(),
      'x');
  hollistern::testing::ChildOptions options;
  options.argv = {"/bin/cat"};
  options.keep_stdin_open = true;
  hollistern::testing::ChildProcess cat(std::move(options));
  const std::string frame = NativeHost::frame(reply_sized);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    cat.write_stdin(frame);
    auto back = cat.read_stdout_exact(frame.size());
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!back) state.SkipWithError("cat ended");
  }
  cat.close_stdin();
  report_percentiles(state, samples);
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPipePingPong)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string store_sites_body(std::size_t body_size) {
  const std::string head = R"({"action":"store_sites","data":")";
  const std::size_t b64 = (body_size - head.size() - 2) / 4 * 4;
  std::vector<std::uint8_t> bytes(b64 / 4 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  std::string body = head + hollistern::codec::base64_encode(bytes) + "\"}";
  body.insert(body.size() - 1, std::string(body_size - body.size(), ' '));
  return body;
}

// What the loop does with every message body: the received-text line, then the request reader.
void BM_ReadStoreSitesBody(benchmark::State& state) {
  const std::string body = store_sites_body(1048576);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hollistern::host::render_received_json(body));
    auto request = hollistern::host::read_request_json(body);
    if (!request) state.SkipWithError(request.error().message().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadStoreSitesBody)->Unit(benchmark::kMillisecond);

void BM_ReadStoreSitesBodyRequestOnly(benchmark::State& state) {
  const std::string body = store_sites_body(1048576);
  for (auto _ : state) benchmark::DoNotOptimize(hollistern::host::read_request_json(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadStoreSitesBodyRequestOnly)->Unit(benchmark::kMillisecond);

// The largest site data whose retrieve_sites reply still fits a frame.
constexpr std::size_t kLargestSites = 786405;

struct KeyringHost {
  KeyringHost()
      : state{hollistern::host::platform_key_store(), "bench-sites", hollistern::host::SyncTracker{},
              hollistern::host::SessionManager("/nonexistent/sessions.json", hollistern::host::system_wall_clock(),
                                               random),
              hollistern::host::system_wall_clock()} {}
  hollistern::crypto::KernelRandom random;
  hollistern::host::HostState state;
};

std::string largest_sites_base64() {
  std::vector<std::uint8_t> bytes(kLargestSites);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  return hollistern::codec::base64_encode(bytes);
}

void BM_StoreSitesThroughKeyring(benchmark::State& state) {
  KeyringHost host;
  const std::string data = largest_sites_base64();
  for (auto _ : state) {
    auto reply = hollistern::host::handle_request(hollistern::host::request::StoreSites{data}, host.state);
    if (!reply.success) state.SkipWithError(reply.error->c_str());
  }
  // The main entry, the chunks, and the tracker saved after the store.
  state.counters["entries_written"] = static_cast<double>(1 + (kLargestSites + 74999) / 75000 + 1);
}
BENCHMARK(BM_StoreSitesThroughKeyring)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RetrieveSitesThroughKeyring(benchmark::State& state) {
  KeyringHost host;
  (void)hollistern::host::handle_request(hollistern::host::request::StoreSites{largest_sites_base64()}, host.state);
  std::size_t reply_size = 0;
  for (auto _ : state) {
    auto reply = hollistern::host::handle_request(hollistern::host::request::RetrieveSites{}, host.state);
    if (!reply.success) state.SkipWithError(reply.error->c_str());
    reply_size = hollistern::host::write_response(reply).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_size);
}
BENCHMARK(BM_RetrieveSitesThroughKeyring)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
