// A small blocking client of the daemon's socket for tests and benchmarks: connect, the client
// side of the handshake (also in deliberately wrong forms), and line-at-a-time exchange with
// time-outs. Header-only, so a benchmark can use it without linking the test library.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/testing/line_reader.h"

namespace hollistern::testing {

// One local stream connection; closed when the object goes.
class LocalConnection {
 public:
  LocalConnection() = default;
  LocalConnection(LocalConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), lines_(std::exchange(other.lines_, LineReader())) {}
  LocalConnection& operator=(LocalConnection&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(lines_, other.lines_);
    return *this;
  }
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;
  ~LocalConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  static Result<LocalConnection> connect(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return fail("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    LocalConnection c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return fail(std::string("connect: ") + std::strerror(errno));
    }
    c.lines_ = LineReader(c.fd_);
    return c;
  }

  int fd() const { return fd_; }

  // Sends `text` as it is (no line feed added).
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }

  // The next line without its line feed; nothing at the end of the stream (a partial last line
  // included), on an error, or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return lines_.read_line(timeout);
  }

  // True when the peer closes the connection before sending any further byte within `timeout`.
  bool closed_without_data(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (lines_.has_pending()) return false;
    return !lines_.fill(std::chrono::steady_clock::now() + timeout) && lines_.ended();
  }

 private:
  int fd_ = -1;
  LineReader lines_;
};

// How a test client answers the challenge.
enum class ChallengeAnswer {
  Correct,  // HMAC of the raw nonce bytes under the secret
  WrongKey,  // HMAC under another key
  OverHexText,  // HMAC of the nonce's hex text instead of its bytes
};

// The text member `key` of a one-line JSON object, or nothing.
inline std::optional<std::string> json_text_member(std::string_view line, std::string_view key) {
  auto value = json::parse(line);
  if (!value || value->kind() != json::Kind::Object) return std::nullopt;
  const json::Value* member = value->find(key);
  if (member == nullptr || member->kind() != json::Kind::String) return std::nullopt;
  return std::string(member->as_string().view());
}

// The answer line to `challenge_line`, or nothing when the line is no challenge.
inline std::optional<std::string> answer_for(std::string_view challenge_line, std::span<const std::uint8_t> secret,
                                             ChallengeAnswer how, std::span<const std::uint8_t> app_nonce,
                                             std::uint32_t pid) {
  auto nonce_hex = json_text_member(challenge_line, "nonce");
  if (!nonce_hex) return std::nullopt;
  auto nonce = codec::hex_decode(*nonce_hex);
  if (!nonce) return std::nullopt;
  const std::array<std::uint8_t, 32> other_key{0x42};
  Result<crypto::Sha256Digest> mac = crypto::Sha256Digest{};
  switch (how) {
    case ChallengeAnswer::Correct: mac = crypto::hmac_sha256(secret, *nonce); break;
    case ChallengeAnswer::WrongKey: mac = crypto::hmac_sha256(other_key, *nonce); break;
    case ChallengeAnswer::OverHexText: mac = crypto::hmac_sha256(secret, crypto::bytes_of(*nonce_hex)); break;
  }
  if (!mac) return std::nullopt;
  json::Writer w;
  w.begin_object().key("ipc").string("response").key("hmac").string(codec::hex_encode(*mac));
  w.key("app_nonce").string(codec::hex_encode(app_nonce)).key("client_pid").unsigned_integer(pid).end_object();
  return std::string(w.text().view());
}

// The daemon's verdict on a handshake: its line, and whether the server proved the secret.
struct HandshakeResult {
  std::optional<std::string> challenge;  // nothing when the daemon closed at once
  std::optional<std::string> verdict;  // the authenticated or rejected line
  bool server_proved_secret = false;  // server_hmac is the HMAC of our nonce under the secret
};

// Runs the client side of the handshake on `connection`, claiming process `pid` (this one's by
// default).
inline HandshakeResult run_handshake(LocalConnection& connection, std::span<const std::uint8_t> secret,
                                     ChallengeAnswer how = ChallengeAnswer::Correct,
                                     std::optional<std::uint32_t> pid = std::nullopt) {
  HandshakeResult result;
  result.challenge = connection.read_line();
  if (!result.challenge) return result;
  auto app_nonce = crypto::random_array<32>();
  if (!app_nonce) return result;
  auto answer =
      answer_for(*result.challenge, secret, how, *app_nonce, pid.value_or(static_cast<std::uint32_t>(::getpid())));
  if (!answer || !connection.send_line(*answer)) return result;
  result.verdict = connection.read_line();
  if (!result.verdict) return result;
  auto server_hex = json_text_member(*result.verdict, "server_hmac");
  auto expected = crypto::hmac_sha256(secret, *app_nonce);
  if (server_hex && expected) {
    auto server = codec::hex_decode(*server_hex);
    result.server_proved_secret = server && crypto::constant_time_equal(*server, *expected);
  }
  return result;
}

}  // namespace hollistern::testing
