// The browser bridge server measured from a client's side, each figure beside a bare local socket:
// connect + WebSocket handshake + auth + one sealed ping/pong against connect + a 1-byte ping-pong
// (the host pays the first for every request); a sealed ping/pong on an open connection against a
// 1-byte ping-pong; 100 connections at once with 100 pings each; resident memory after 10,000
// connections against idle; a sealed ping/pong while another connection runs "unlock_with_pin" and a
// task holds the enclave client's lock. p50/p99 as counters. The PIN unlock needs a key store: run it as
//   scripts/test-env -- build/plain/bench/app_bridge_server_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_bench_support.h"
#include "bridge/bridge_files.h"
#include "bridge/server.h"
#include "hollistern/bridge_channel.h"
#include "hollistern/clock.h"
#include "pin.h"
#include "session/boot_clock.h"

namespace hollistern::app::bridge {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Steady = std::chrono::steady_clock;
using LocalSocket = asio::local::stream_protocol::socket;

constexpr std::string_view kPing = R"({"type":"ping"})";

// One server for the whole run, on a runtime directory of its own.
struct Bridge {
  std::string token;
  SecretBuffer key;
  std::shared_ptr<const AppContext> app;
  std::unique_ptr<IpcServer> server;
  std::string socket;

  Bridge() {
    char dir[] = "/tmp/hbbXXXXXX";
    ::setenv("XDG_RUNTIME_DIR", ::mkdtemp(dir), 1);
    auto made = generate_ws_token();
    token = std::string(made->view());
    auto bytes = hollistern::bridge::decode_token_hex(token);
    key = hollistern::bridge::derive_session_key(bytes->span());
    auto client = EnclaveClient::create();  // no daemon runs: the unlock's daemon step fails
    if (!client) {
      std::fputs("app_bridge_server_bench: no enclave client\n", stderr);
      std::exit(1);
    }
    auto context = bench::make_context(std::move(*client));
    app = context;
    server = std::make_unique<IpcServer>(
        BridgeHandles{.app = context, .token = std::make_shared<const SecretBuffer>(std::move(*made))});
    if (!server->start()) {
      std::fputs("app_bridge_server_bench: the bridge did not start\n", stderr);
      std::exit(1);
    }
    socket = get_ipc_socket_path().native();
  }
};

Bridge& bridge_server() {
  static Bridge b;
  return b;
}

// A client connection: handshake and auth done.
struct Client {
  asio::io_context io;
  websocket::stream<LocalSocket> ws{io};

  explicit Client(const Bridge& b) {
    ws.next_layer().connect(asio::local::stream_protocol::endpoint(b.socket));
    ws.handshake("localhost", "/");
    ws.text(true);
    ws.write(asio::buffer(R"({"type":"auth","token":")" + b.token + "\"}"));
  }
  // One sealed request and the opened text of its reply; empty when none came or it did not open.
  std::string exchange(const Bridge& b, std::string_view request) {
    auto frame = hollistern::bridge::seal_frame(b.key.span(), crypto::bytes_of(request));
    ws.write(asio::buffer(*frame));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    const auto data = buffer.cdata();
    auto opened = hollistern::bridge::open_frame(b.key.span(), {static_cast<const char*>(data.data()), data.size()});
    return opened ? std::string(opened->view()) : std::string();
  }
  // One sealed ping and its pong; false when the pong did not come or did not open.
  bool ping(const Bridge& b) { return exchange(b, kPing).starts_with(R"({"type":"pong")"); }
};

void report(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double micros_since(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

// A 1-byte echo server on a bare local socket, the floor under the bridge's figures.
struct Echo {
  std::string path;
  int listener = -1;
  std::jthread thread;
  Echo() {
    path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/echo.sock";
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    (void)::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    (void)::listen(listener, 128);
    thread = std::jthread([fd = listener] {
      for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return;
        std::thread([peer] {
          char byte = 0;
          while (::read(peer, &byte, 1) == 1 && ::write(peer, &byte, 1) == 1) {
          }
          ::close(peer);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(listener, SHUT_RDWR);  // wakes the accept so that the thread can be joined
    ::close(listener);
  }
  int connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
  }
  static bool ping(int fd) {
    char byte = 'p';
    return ::write(fd, &byte, 1) == 1 && ::read(fd, &byte, 1) == 1;
  }
};

Echo& echo_server() {
  bridge_server();  // the runtime directory
  static Echo e;
  return e;
}

void BM_BridgeConnectAuthPing(benchmark::State& state) {
  Bridge& b = bridge_server();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Steady::now();
    Client client(b);
    if (!client.ping(b)) state.SkipWithError("no pong");
    micros.push_back(micros_since(start));
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_BridgeConnectAuthPing)->Iterations(2000);

void BM_UnixConnectPingPong(benchmark::State& state) {
  Echo& e = echo_server();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Steady::now();
    const int fd = e.connect();
    if (!Echo::ping(fd)) state.SkipWithError("no echo");
    ::close(fd);
    micros.push_back(micros_since(start));
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_UnixConnectPingPong)->Iterations(2000);

void BM_BridgeSealedPingOpenConnection(benchmark::State& state) {
  Bridge& b = bridge_server();
  Client client(b);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Steady::now();
    if (!client.ping(b)) state.SkipWithError("no pong");
    micros.push_back(micros_since(start));
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_BridgeSealedPingOpenConnection)->Iterations(10000);

void BM_UnixPingPongOpenConnection(benchmark::State& state) {
  Echo& e = echo_server();
  const int fd = e.connect();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Steady::now();
    if (!Echo::ping(fd)) state.SkipWithError("no echo");
    micros.push_back(micros_since(start));
  }
  ::close(fd);
  report(state, std::move(micros));
}
BENCHMARK(BM_UnixPingPongOpenConnection)->Iterations(10000);

// 100 connections at once, 100 pings each: pings per second over all of them and the p99 of one.
void BM_Bridge100ConnectionsAtOnce(benchmark::State& state) {
  constexpr int kConnections = 100;
  constexpr int kPings = 100;
  Bridge& b = bridge_server();
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kConnections);
    const auto start = Steady::now();
    {
      std::vector<std::jthread> clients;
      for (auto& samples : per) {
        clients.emplace_back([&b, &samples] {
          Client client(b);
          for (int i = 0; i < kPings; ++i) {
            const auto one = Steady::now();
            if (client.ping(b)) samples.push_back(micros_since(one));
          }
        });
      }
    }
    state.SetIterationTime(micros_since(start) / 1e6);
    for (const auto& samples : per) micros.insert(micros.end(), samples.begin(), samples.end());
  }
  state.counters["pings_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  report(state, std::move(micros));
}
BENCHMARK(BM_Bridge100ConnectionsAtOnce)->UseManualTime()->Iterations(3);

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The process holds server and client; what the server keeps per finished connection shows as growth.
void BM_BridgeRssAfter10000Connections(benchmark::State& state) {
  Bridge& b = bridge_server();
  for (auto _ : state) {
    const long idle = rss_kib();
    for (int i = 0; i < 10000; ++i) {
      Client client(b);
      if (!client.ping(b)) state.SkipWithError("no pong");
    }
    state.counters["idle_rss_MiB"] = static_cast<double>(idle) / 1024.0;
    state.counters["after_rss_MiB"] = static_cast<double>(rss_kib()) / 1024.0;
  }
}
BENCHMARK(BM_BridgeRssAfter10000Connections)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sealed pings on one connection while another connection's "unlock_with_pin" runs its Argon2id
// check and then waits for the enclave client's lock, which a task holds throughout: the pings must
// not queue behind either. Compare with BM_BridgeSealedPingOpenConnection.
void BM_BridgePingBesideUnlockWithPin(benchmark::State& state) {
  constexpr int kPings = 2000;
  Bridge& b = bridge_server();
  if (!pin::setup_pin(12, 345)) {
    state.SkipWithError("no key store here; run it under scripts/test-env");
    return;
  }
  Client pinger(b);
  std::vector<double> micros;
  for (auto _ : state) {
    std::jthread unlocking;  // joined after the lock is let go, when the unlock can finish
    auto held = b.app->enclave->lock();
    if (!held) {
      state.SkipWithError("the enclave client's lock is poisoned");
      return;
    }
    unlocking = std::jthread([&b] {
      Client client(b);
      (void)client.exchange(b, R"({"type":"unlock_with_pin","session_id":"s","pin":"012345"})");  // any answer
    });
    for (int i = 0; i < kPings; ++i) {
      const auto start = Steady::now();
      if (!pinger.ping(b)) state.SkipWithError("no pong");
      micros.push_back(micros_since(start));
    }
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_BridgePingBesideUnlockWithPin)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollistern::app::bridge
