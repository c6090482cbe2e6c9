// One sync cycle on loopback against the local portal with the real daemon, and its parts: a portal
// exchange on a fresh TLS connection (the handshake's cost, once per request), the push, the pull
// (whole, and its JSON reading and Base64 decoding alone) and the daemon's apply, for 0, 100 and 1000
// documents of 1 KiB and of 64 KiB, and for the largest page of 64 KiB documents that the pull's
// reply cap takes (kLargestPageUnderCap) and that the daemon's request line takes in one apply
// (kLargestApplyUnderCap). Each case reports the process's peak resident memory so far
// ("peak_rss_kib"): run one case per process (--benchmark_filter) for a case's own peak. The pulled
// documents are another device's in form only, so the daemon skips them after trying to open each
// (the authentication of each ciphertext runs over all of it, as a real opening does). A case that
// cannot run (a reply past a cap) ends with the cycle's or the call's own error text.
//
// Run it inside the private test environment, which gives the daemon a key store:
//   scripts/test-env -- build/<dir>/bench/app_sync_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "app_bench_support.h"
#include "app_testing/cert_factory.h"
#include "app_testing/local_portal.h"
#include "enclave_client/methods.h"
#include "hollistern/codec.h"
#include "hollistern/testing/run_as_caller.h"
#include "hollistern/testing/scoped_env.h"
#include "sync_client/email_login.h"
#include "sync_client/https.h"
#include "sync_client/sync_cycle.h"
#include "sync_client/wire.h"
#include "test_settings.h"

namespace hollistern::app::sync_client {
namespace {

const bool kRunningAsCaller = hollistern::testing::run_as_caller("sync-bench");
constexpr char kBench[] = "app_sync_bench";
constexpr char kEmail[] = "bench@example.org";
// 64 KiB of data is 87,384 Base64 characters; with its keys a document is some 87.5 kB of the pull's
// reply, so 760 of them are the most that one reply under kMaxPullReplyBytes (64 MiB) holds.
constexpr std::int64_t kLargestPageUnderCap = 760;
// The daemon reads request lines of at most 8 MiB, and ApplySyncDocuments carries the bytes as JSON
// numbers ("90," for these documents' bytes): 40 documents of 64 KiB are some 7.9 MB, the most one
// apply takes. A larger page fails its apply whole.
constexpr std::int64_t kLargestApplyUnderCap = 40;

// The portal, its trust, the daemon logged in to it; made once for the whole run.
struct World {
  World()
      : chain(hollistern::testing::make_chain({.dns_names = {hollistern::testing::kPortalHost}, .ip_addresses = {}})),
        trust(hollistern::testing::write_trust_store(std::filesystem::temp_directory_path() / "sync-bench-trust",
                                                     {&chain.root})),
        cert_file("SSL_CERT_FILE", trust.c_str()),
        cert_dir("SSL_CERT_DIR", (trust.parent_path() / "certs").c_str()),
        portal(hollistern::testing::TlsListenerOptions{chain.chain_pem(), chain.leaf.key_pem, 0}),
        enclave(bench::started_set_up_daemon(kBench)) {
    test_settings::TestSettings settings;
    settings.portal_base = portal.base();
    settings.connect_to.emplace(std::string(hollistern::testing::kPortalHost) + ":" + std::to_string(portal.port()),
                                test_settings::LoopbackTarget{"127.0.0.1", portal.port()});
    test_settings::install(settings);
    if (!sync_request_otp(configured_portal(), kEmail)) bench::fail_run(kBench, "the code request failed");
    if (!sync_verify_otp(enclave, state, configured_portal(), kEmail, *portal.code_for(kEmail))) {
      bench::fail_run(kBench, "the login failed");
    }
  }

  // A fresh token from a cycle.
  SecretString token() {
    auto guard = enclave.lock();
    auto tokens = get_sync_auth_tokens(guard->client());
    return SecretString(tokens->access_token->view());
  }
  std::vector<SyncDocument> documents(std::int64_t count, std::int64_t kib) const {
    std::vector<SyncDocument> out;
    for (std::int64_t i = 1; i <= count; ++i) {
      out.push_back(SyncDocument{"bench-" + std::to_string(i), Bytes(static_cast<std::size_t>(kib) * 1024, 0x5a),
                                 static_cast<std::uint64_t>(i), "node-b", 1, false});
    }
    return out;
  }
  // Exactly these documents at the portal, beside none of an earlier case.
  void offer(std::int64_t count, std::int64_t kib) {
    portal.clear_documents(kEmail);
    for (const SyncDocument& d : documents(count, kib)) {
      portal.add_document(kEmail, {d.doc_uuid, codec::base64_encode(d.encrypted_data), d.hlc_timestamp, d.node_id,
                                   d.version, d.deleted});
    }
  }

  hollistern::testing::TestChain chain;
  std::filesystem::path trust;
  hollistern::testing::ScopedEnv cert_file;
  hollistern::testing::ScopedEnv cert_dir;
  hollistern::testing::LocalPortal portal;
  SharedEnclaveClient enclave;
  SyncManagerState state;
};

World& world() {
  static World instance;
  return instance;
}

// The pull's reply body as the portal writes it, for `count` documents of `kib` KiB.
std::string pull_reply(const World& w, std::int64_t count, std::int64_t kib) {
  std::string body = R"({"data":{"documents":[)";
  bool first = true;
  for (const SyncDocument& d : w.documents(count, kib)) {
    if (!first) body += ',';
    first = false;
    body += R"({"deleted":false,"docUuid":")" + d.doc_uuid + R"(","encryptedData":")" +
            codec::base64_encode(d.encrypted_data) + R"(","hlcTimestamp":)" + std::to_string(d.hlc_timestamp) +
            R"(,"nodeId":")" + d.node_id + R"(","version":1})";
  }
  return body + "]}}";
}

std::string first_words(const std::string& text) { return text.substr(0, 160); }

void report_peak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

// A portal request on a fresh connection with a tiny reply: mostly TCP and the TLS handshake.
void BM_PortalExchange(benchmark::State& state) {
  (void)world();  // the portal and its route
  for (auto _ : state) {
    if (!portal_otp_request(configured_portal(), kEmail)) state.SkipWithError("the request failed");
  }
}
BENCHMARK(BM_PortalExchange)->Unit(benchmark::kMillisecond);

// The whole cycle: challenge, signature, login, push of the daemon's documents, pull and apply of
// state.range(0) documents of state.range(1) KiB.
void BM_SyncCycle(benchmark::State& state) {
  World& w = world();
  w.offer(state.range(0), state.range(1));
  for (auto _ : state) {
    auto status = sync_now(w.enclave, w.state, configured_portal());
    if (!status || status->error) {
      state.SkipWithError(first_words(status ? *status->error : status.error().message()).c_str());
      break;
    }
  }
  report_peak(state);
}
BENCHMARK(BM_SyncCycle)
    ->ArgsProduct({{0, 100, 1000}, {1, 64}})
    ->Args({kLargestApplyUnderCap, 64})
    ->Args({kLargestPageUnderCap, 64})
    ->Unit(benchmark::kMillisecond);

void BM_Push(benchmark::State& state) {
  World& w = world();
  const auto documents = w.documents(state.range(0), state.range(1));
  (void)sync_now(w.enclave, w.state, configured_portal());  // a current token
  const SecretString token = w.token();
  for (auto _ : state) {
    if (auto pushed = push_documents(configured_portal(), token, documents); !pushed) {
      state.SkipWithError(first_words(pushed.error().message()).c_str());
      break;
    }
  }
  report_peak(state);
}
BENCHMARK(BM_Push)->ArgsProduct({{100, 1000}, {1, 64}})->Unit(benchmark::kMillisecond);

void BM_Pull(benchmark::State& state) {
  World& w = world();
  w.offer(state.range(0), state.range(1));
  (void)sync_now(w.enclave, w.state, configured_portal());
  const SecretString token = w.token();
  for (auto _ : state) {
    auto pulled = pull_documents(configured_portal(), token, 0);
    if (!pulled) {
      state.SkipWithError(first_words(pulled.error().chain()).c_str());
      break;
    }
    benchmark::DoNotOptimize(pulled);
  }
  report_peak(state);
}
BENCHMARK(BM_Pull)
    ->ArgsProduct({{100, 1000}, {1, 64}})
    ->Args({kLargestPageUnderCap, 64})
    ->Unit(benchmark::kMillisecond);

// The pull's reply read as JSON into wire records, with no network and no decoding.
void BM_PullJson(benchmark::State& state) {
  const std::string body = pull_reply(world(), state.range(0), state.range(1));
  state.counters["reply_bytes"] = static_cast<double>(body.size());
  for (auto _ : state) {
    auto wires = read_pull_response(body);
    if (!wires) state.SkipWithError("the reply does not read");
    benchmark::DoNotOptimize(wires);
  }
  report_peak(state);
}
BENCHMARK(BM_PullJson)
    ->ArgsProduct({{100, 1000}, {1, 64}})
    ->Args({kLargestPageUnderCap, 64})
    ->Unit(benchmark::kMillisecond);

// The wire records' Base64 decoded into documents (each record copied first, as the reading hands
// it over).
void BM_PullBase64(benchmark::State& state) {
  const auto wires = read_pull_response(pull_reply(world(), state.range(0), state.range(1)));
  if (!wires) {
    state.SkipWithError("the reply does not read");
    return;
  }
  for (auto _ : state) {
    for (const SyncDocumentWire& wire : *wires) {
      auto document = from_wire(wire);
      if (!document) state.SkipWithError("a document does not decode");
      benchmark::DoNotOptimize(document);
    }
  }
  report_peak(state);
}
BENCHMARK(BM_PullBase64)
    ->ArgsProduct({{100, 1000}, {1, 64}})
    ->Args({kLargestPageUnderCap, 64})
    ->Unit(benchmark::kMillisecond);

void BM_Apply(benchmark::State& state) {
  World& w = world();
  const auto documents = w.documents(state.range(0), state.range(1));
  for (auto _ : state) {
    auto guard = w.enclave.lock();
    if (!guard) {
      state.SkipWithError("the enclave lock failed");
      break;
    }
    if (auto applied = apply_sync_documents(guard->client(), documents); !applied) {
      state.SkipWithError(first_words(applied.error().chain()).c_str());
      break;
    }
  }
  report_peak(state);
}
BENCHMARK(BM_Apply)
    ->ArgsProduct({{100, 1000}, {1, 64}})
    ->Args({kLargestApplyUnderCap, 64})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::app::sync_client
