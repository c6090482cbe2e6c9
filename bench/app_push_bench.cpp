// The push protocol's costs: reading a typical push_request, and opening the push socket on
// loopback (TCP, TLS, WebSocket upgrade, the configuration built afresh as each attempt does) with
// the pin check beside the same with the standard verification alone, against the local push peer
// in one run; the ratio of the two is the pin check's cost. Then the connection task itself: the
// latency from a decision to its answer at the peer (p50 and p99 over 200), and the process's CPU
// time over an idle minute with a connection open. Those two need a key store: run the benchmark
// inside scripts/test-env.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app_testing/cert_factory.h"
#include "app_testing/push_peer.h"
#include "cert_pin.h"
#include "hollistern/testing/scoped_env.h"
#include "push_client/connection.h"
#include "push_client/messages.h"
#include "push_client/push_client.h"
#include "push_client/registration.h"
#include "setup/signing_key.h"

namespace {

using namespace hollistern;
using namespace hollistern::app;

constexpr std::string_view kPushRequest =
    R"({"type":"push_request","request_id":"6f1c2b9e-7d4a-4c3b-9e8f-1a2b3c4d5e6f","site":"accounts.example.com",)"
    R"("username":"alice@example.com","ip_address":"203.0.113.24","location":"Oslo, Norway",)"
    R"("user_agent":"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",)"
    R"("challenge":"c2FtcGxlLWNoYWxsZW5nZS1mb3ItdGhlLWFwcHJvdmFs","timestamp":1796083200,"expires_in":120})";

void BM_ParseServerMessagePushRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto message = push_client::parse_server_message(kPushRequest);
    if (!message) state.SkipWithError("refused");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPushRequest.size()));
}
BENCHMARK(BM_ParseServerMessagePushRequest);

// One root trusted through SSL_CERT_FILE and a peer serving its chain, for the whole run.
struct LoopbackService {
  LoopbackService()
      : chain(testing::make_chain()),
        dir(std::filesystem::temp_directory_path() / ("hollistern-push-bench-" + std::to_string(::getpid()))),
        trust(testing::write_trust_store(dir, {&chain.root})),
        cert_file("SSL_CERT_FILE", trust.c_str()),
        cert_dir("SSL_CERT_DIR", (dir / "certs").c_str()),
        peer(testing::TlsListenerOptions{chain.chain_pem(), chain.leaf.key_pem, 0}) {
    auto digest = cert_pin::spki_sha256(chain.leaf.der);
    pins.leaf = *digest;
  }
  ~LoopbackService() { std::filesystem::remove_all(dir); }

  testing::TestChain chain;
  std::filesystem::path dir;
  std::filesystem::path trust;
  testing::ScopedEnv cert_file;
  testing::ScopedEnv cert_dir;
  testing::PushPeer peer;
  cert_pin::Pins pins;
};

LoopbackService& service() {
  static LoopbackService instance;
  return instance;
}

// The pin rule alone on a parsed chain, in its longest case: the leaf does not match, the
// intermediate sent after it does (two digests of a subjectPublicKeyInfo).
void BM_PinCheckIntermediate(benchmark::State& state) {
  LoopbackService& loopback = service();
  auto parse = [](const std::vector<std::uint8_t>& der) {
    const unsigned char* at = der.data();
    return d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  };
  X509* leaf = parse(loopback.chain.leaf.der);
  X509* intermediate = parse(loopback.chain.intermediate.der);
  STACK_OF(X509)* sent = sk_X509_new_null();
  sk_X509_push(sent, leaf);
  sk_X509_push(sent, intermediate);
  const cert_pin::PinnedSpkiVerifier verifier(
      cert_pin::Pins{cert_pin::Digest{}, *cert_pin::spki_sha256(loopback.chain.intermediate.der)});
  for (auto _ : state) {
    auto checked = verifier.check(leaf, sent, "localhost");
    if (!checked) state.SkipWithError("refused");
    benchmark::DoNotOptimize(checked);
  }
  sk_X509_pop_free(sent, X509_free);
}
BENCHMARK(BM_PinCheckIntermediate);

// Builds the configuration and opens one socket, as one connection attempt does; the socket is
// dropped at once.
template <bool Pinned>
void BM_OpenPushSocket(benchmark::State& state) {
  LoopbackService& loopback = service();
  auto address = push_client::parse_push_address(loopback.peer.url());
  boost::asio::io_context io;
  for (auto _ : state) {
    bool opened = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto connector =
              Pinned ? cert_pin::build_pinned_connector(loopback.pins) : cert_pin::build_standard_connector();
          if (!connector) co_return;
          auto outcome = co_await push_client::open_push_socket(*address, *connector);
          opened = outcome.socket.has_value();
          co_return;
        },
        boost::asio::detached);
    io.run();
    io.restart();
    if (!opened) {
      state.SkipWithError("the socket did not open");
      break;
    }
  }
}
BENCHMARK(BM_OpenPushSocket<true>)->Name("BM_OpenPushSocket/pinned")->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_OpenPushSocket<false>)->Name("BM_OpenPushSocket/standard")->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A started push client on the system clock, connected to the loopback peer, which issues a token
// for every register message. Null (with the reason in `why`) when the key store is missing.
std::unique_ptr<push_client::PushClient> connected_client(std::string& why) {
  LoopbackService& loopback = service();
  loopback.peer.set_responder([](const testing::PeerFrame& received) -> std::vector<testing::PeerFrame> {
    if (received.payload.find(R"("type":"register")") == std::string::npos) return {};
    return {testing::PeerFrame::text(
        R"({"type":"register_success","device_id":"d","registration_token":"bench-token","server_version":"1",)"
        R"("expires_at":1})")};
  });
  if (!setup::generate_signing_keypair() || !push_client::delete_push_config()) {
    why = "no key store: run inside scripts/test-env";
    return nullptr;
  }
  auto client = std::make_unique<push_client::PushClient>(system_clock(),
                                                          push_client::PushService{loopback.peer.url(), loopback.pins});
  const std::size_t before = loopback.peer.connections().size();
  if (!client->start() || !loopback.peer.wait_for_frames(before, 1)) {
    why = "the push client did not connect";
    return nullptr;
  }
  // The token is known once the answer to the register message has been read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return client;
}

std::size_t answers_at_peer(std::size_t connection) {
  const auto connections = service().peer.connections();
  if (connections.size() <= connection) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(connections[connection].received, [](const auto& frame) {
    return frame.payload.find(R"("type":"push_approval")") != std::string::npos;
  }));
}

// From send_approval (what approve_push_request hands over after the daemon's code) to the frame at
// the peer: one decision at a time, 200 in a run.
void BM_ApprovalToPeer(benchmark::State& state) {
  constexpr std::size_t kApprovals = 200;
  std::string why;
  const std::size_t connection = service().peer.connections().size();
  auto client = connected_client(why);
  if (!client) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> micros;
    for (std::size_t i = 0; i < kApprovals; ++i) {
      const std::string id = "bench-" + std::to_string(i);
      const std::uint64_t now = system_clock().unix_millis() / 1000;
      client->add_pending_request(
          {id, "example.com", "alice", "127.0.0.1", std::nullopt, "UA", "challenge", now, now + 300});
      const std::size_t seen = answers_at_peer(connection);
      const auto start = std::chrono::steady_clock::now();
      if (!client->send_approval(id, true)) {
        state.SkipWithError("the decision was refused");
        return;
      }
      while (answers_at_peer(connection) == seen) std::this_thread::yield();
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(micros);
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  (void)push_client::delete_push_config();  // the key store is the test environment's own
}
BENCHMARK(BM_ApprovalToPeer)->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An open, idle connection for a minute: the process's CPU time over it (heartbeats and their
// acknowledgements every 30 s; no busy wait).
void BM_IdleConnectionMinute(benchmark::State& state) {
  std::string why;
  auto client = connected_client(why);
  if (!client) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    state.counters["cpu_ms_per_idle_minute"] = (cpu_seconds() - before) * 1000;
  }
  (void)push_client::delete_push_config();  // the key store is the test environment's own
}
BENCHMARK(BM_IdleConnectionMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
