// Test helpers of the enclave client: a scripted stand-in for the daemon's socket, for the failures
// the real daemon cannot be made to produce (wrong reply kinds, broken handshakes, silence), and
// small helpers for outcomes and the key store.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "enclave_client/client.h"
#include "enclave_client/launch.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/crypto/random.h"
#include "hollistern/ipc_handshake_keys.h"
#include "hollistern/json.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/line_reader.h"
#include "hollistern/testing/scoped_env.h"

namespace hollistern::app::testing {

using namespace std::chrono_literals;

// The error chain of a failed result, for assertion messages; empty on success.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error().chain();
}

// Every outcome of an operation as one text: the rendered value, "ok" for nothing, or "error: "
// and the message, so a table of cases can compare them.
template <class T, class Render>
std::string outcome(const Result<T>& r, Render render) {
  if (!r) return "error: " + r.error().message();
  return std::string(std::string_view(render(*r)));  // the render may give a SecretString
}
inline std::string outcome(const Status& r) { return r ? "ok" : "error: " + r.error().message(); }
inline std::string flag(bool b) { return b ? "true" : "false"; }
inline std::string number(std::uint64_t n) { return std::to_string(n); }
// A text or an optional text (std::string or SecretString), "-" when absent.
inline constexpr auto maybe = [](const auto& s) -> std::string {
  if constexpr (requires { s.has_value(); }) {
    return s ? std::string(std::string_view(*s)) : "-";
  } else {
    return std::string(std::string_view(s));
  }
};

using hollistern::testing::ScopedEnv;

// The daemon's end of one accepted connection.
class FakeConnection {
 public:
  FakeConnection(int fd, const std::vector<std::uint8_t>& secret) : fd_(fd), lines_(fd), secret_(secret) {}
  ~FakeConnection() { ::close(fd_); }

  void send(std::string_view text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  // Ends the connection both ways at once; the client sees the end of the stream after what was sent.
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }

  // The next line without its break, or nothing on end of stream or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s) { return lines_.read_line(timeout); }

  // Waits until the client closes its end (or `timeout`).
  void wait_for_close(std::chrono::milliseconds timeout = 5s) {
    while (read_line(timeout)) {
    }
  }

  std::string challenge_line() {
    nonce_ = *crypto::random_bytes(32);
    return "{\"ipc\":\"challenge\",\"nonce\":\"" + codec::hex_encode(nonce_) + "\"}\n";
  }

  // Reads the client's answer and checks its HMAC over our nonce; gives the application nonce.
  std::optional<std::vector<std::uint8_t>> read_answer() {
    auto line = read_line();
    if (!line) return std::nullopt;
    auto answer = json::parse(*line);
    if (!answer) return std::nullopt;
    const json::Value* hmac = answer->find(ipc_handshake::kHmac);
    const json::Value* app_nonce = answer->find(ipc_handshake::kAppNonce);
    if (hmac == nullptr || app_nonce == nullptr) return std::nullopt;
    const auto expected = *crypto::hmac_sha256(secret_, nonce_);
    if (codec::hex_encode(expected) != hmac->as_string()) return std::nullopt;
    return *codec::hex_decode(app_nonce->as_string());
  }

  std::string authenticated_line(const std::vector<std::uint8_t>& app_nonce) {
    return "{\"ipc\":\"authenticated\",\"server_hmac\":\"" +
           codec::hex_encode(*crypto::hmac_sha256(secret_, app_nonce)) + "\"}\n";
  }

  // The daemon's side of the handshake, done right; false when the client's answer is wrong.
  bool handshake() {
    send(challenge_line());
    auto app_nonce = read_answer();
    if (!app_nonce) {
      send("{\"ipc\":\"rejected\"}\n");
      return false;
    }
    send(authenticated_line(*app_nonce));
    return true;
  }

  // After the handshake: the next request's "type", or nothing when the client sent none.
  std::optional<std::string> read_request_type() {
    auto line = read_line();
    if (!line) return std::nullopt;
    last_request_ = *line;
    auto request = json::parse(*line);
    if (!request || request->find("type") == nullptr) return std::nullopt;
    return std::string(request->find("type")->as_string().view());
  }

  const std::string& last_request() const { return last_request_; }

 private:
  int fd_;
  hollistern::testing::LineReader lines_;
  std::vector<std::uint8_t> secret_;
  std::vector<std::uint8_t> nonce_;
  std::string last_request_;
};

// Listens at `path` and hands every accepted connection, with its number from 0, to `handler` on
// one thread, one connection at a time (the client makes one at a time too).
class FakeDaemon {
 public:
  using Handler = std::function<void(FakeConnection&, int index)>;

  FakeDaemon(std::filesystem::path path, std::vector<std::uint8_t> secret, Handler handler)
      : path_(std::move(path)), secret_(std::move(secret)), handler_(std::move(handler)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    std::filesystem::remove(path_);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    std::filesystem::remove(path_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int connections() const { return count_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      FakeConnection connection(fd, secret_);
      handler_(connection, count_++);
    }
  }

  std::filesystem::path path_;
  std::vector<std::uint8_t> secret_;
  Handler handler_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// A random 32-byte secret, also stored in the key store as the user service's secret.
inline std::vector<std::uint8_t> store_service_secret() {
  auto secret = *crypto::random_bytes(kIpcSecretSize);
  EXPECT_TRUE(keystore::write(kKeystoreService, kIpcSecretAccount, codec::hex_encode(secret)));
  return secret;
}

// A client attached to whatever serves the service socket with the stored secret; the first
// connection the server sees is the attach path's handshake.
// The client keeps no connection between commands unless `keep_connection`: most fakes serve one
// command per connection.
inline EnclaveClient attached_client(ExchangeTimeouts timeouts = {}, const Clock& clock = system_clock(),
                                     bool keep_connection = false) {
  EnclaveClientOptions options;
  options.timeouts = timeouts;
  options.clock = &clock;
  options.keep_connection = keep_connection;
  auto client = EnclaveClient::create(options);
  EXPECT_TRUE(client) << client.error().message();
  auto started = start_enclave(*client);
  EXPECT_TRUE(started) << started.error().chain();
  EXPECT_EQ(client->socket_path(), service_socket_path().value());
  return std::move(*client);
}

// The attach path's connections: the bare probe, then the handshake that proves the secret.
constexpr int kAttachConnections = 2;

// The handler of a fake service daemon that lets the attach path through and serves every later
// connection with `serve`.
inline FakeDaemon::Handler after_attach(std::function<void(FakeConnection&, int)> serve) {
  return [serve = std::move(serve)](FakeConnection& c, int index) {
    if (index < kAttachConnections) {
      c.handshake();
      c.wait_for_close();
      return;
    }
    serve(c, index);
  };
}

// A fake daemon at the private socket of a client made for it, so every command sent through that
// client reaches `handler`; it counts the connections it is offered.
class PrivateFakeDaemon {
 public:
  explicit PrivateFakeDaemon(FakeDaemon::Handler handler)
      : client_(created()), daemon_(client_.socket_path(), secret_of(client_), std::move(handler)) {}

  // The client, once: a harness takes it over.
  EnclaveClient take_client() { return std::move(client_); }
  int connections() const { return daemon_.connections(); }

 private:
  static EnclaveClient created() {
    // The fake serves one command per connection and hangs up.
    EnclaveClientOptions options;
    options.keep_connection = false;
    auto client = EnclaveClient::create(options);
    EXPECT_TRUE(client) << client.error().chain();
    return std::move(*client);
  }
  static std::vector<std::uint8_t> secret_of(const EnclaveClient& client) {
    const auto bytes = client.shared_secret().span();
    return {bytes.begin(), bytes.end()};
  }

  EnclaveClient client_;
  FakeDaemon daemon_;
};

}  // namespace hollistern::app::testing
