// A stand-in for the desktop application in the daemon's tests. Built twice: once with the
// executable name the daemon admits ("hollistern-app") and once under another name, which the
// daemon must refuse. It completes the handshake, then sends the command lines of its arguments
// (all at once) or of its standard input (one at a time), printing every line the daemon sends.
//
//   hollistern-app --socket PATH --secret HEX [--hex] [LINE...]
//
// Output: the daemon's verdict line, then one reply line per non-blank command line. With --hex,
// every command line and every reply line after the verdict is given as the hex text of its bytes,
// so a test that looks for secrets in its own memory never holds one in the clear. Exit status:
// 0 all replies arrived; 2 refused; 3 closed before any line; 4 the daemon closed the connection
// before the last reply (or, reading standard input, while waiting for the next command); 5 the
// daemon's server_hmac was wrong; 1 usage or connection errors.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/testing/enclave_client.h"

namespace {

using hollistern::testing::LocalConnection;

constexpr int kRefused = 2;
constexpr int kClosedAtOnce = 3;
constexpr int kClosedEarly = 4;
constexpr int kServerUnproven = 5;
constexpr int kUsage = 1;

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

void print_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

enum class StdinLine { Line, End, DaemonSpoke };

// The next line of standard input into `line`, watching the connection meanwhile: the daemon says
// nothing between replies, so a connection that turns readable while we wait has been closed (or
// broke the protocol), and we end at once instead of at the next command.
StdinLine next_stdin_line(int connection_fd, std::string& pending, std::string& line) {
  for (;;) {
    if (auto at = pending.find('\n'); at != std::string::npos) {
      line = pending.substr(0, at);
      pending.erase(0, at + 1);
      return StdinLine::Line;
    }
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {connection_fd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return StdinLine::End;
    }
    if (ready[1].revents != 0) return StdinLine::DaemonSpoke;
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (pending.empty()) return StdinLine::End;
      line = std::exchange(pending, {});
      return StdinLine::Line;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string secret_hex;
  std::vector<std::string> lines;
  bool hex = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--hex") {
      hex = true;
    } else if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--secret" && i + 1 < argc) {
      secret_hex = argv[++i];
    } else {
      lines.emplace_back(arg);
    }
  }
  auto secret = hollistern::codec::hex_decode(secret_hex);
  if (socket.empty() || !secret) {
    std::cerr << "usage: hollistern-app --socket PATH --secret HEX [LINE...]\n";
    return kUsage;
  }
  auto connection = LocalConnection::connect(socket);
  if (!connection) {
    std::cerr << connection.error().message() << '\n';
    return kUsage;
  }

  const auto handshake = hollistern::testing::run_handshake(*connection, *secret);
  if (!handshake.challenge) return kClosedAtOnce;
  if (!handshake.verdict) return kClosedEarly;
  print_line(*handshake.verdict);
  if (hollistern::testing::json_text_member(*handshake.verdict, "ipc") != "authenticated") return kRefused;
  if (!handshake.server_proved_secret) return kServerUnproven;

  if (!lines.empty()) {
    std::string batch;
    std::size_t expected = 0;
    for (const auto& line : lines) {
      batch += line + "\n";
      if (!is_blank(line)) ++expected;
    }
    if (!connection->send(batch)) return kClosedEarly;
    for (std::size_t i = 0; i < expected; ++i) {
      auto reply = connection->read_line();
      if (!reply) return kClosedEarly;
      print_line(*reply);
    }
    return 0;
  }

  std::string pending;
  std::string line;
  for (;;) {
    switch (next_stdin_line(connection->fd(), pending, line)) {
      case StdinLine::End: return 0;
      case StdinLine::DaemonSpoke: return kClosedEarly;
      case StdinLine::Line: break;
    }
    if (hex) {
      auto bytes = hollistern::codec::hex_decode(line);
      if (!bytes) return kUsage;
      line.assign(bytes->begin(), bytes->end());
    }
    if (!connection->send_line(line)) return kClosedEarly;
    if (is_blank(line)) continue;
    auto reply = connection->read_line();
    if (!reply) return kClosedEarly;
    print_line(hex ? hollistern::codec::hex_encode(hollistern::crypto::bytes_of(*reply)) : *reply);
  }
}
