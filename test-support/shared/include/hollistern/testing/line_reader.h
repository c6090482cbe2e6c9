// Lines (or runs of bytes) from a descriptor a test reads from (a socket or a pipe), each awaited no
// longer than its deadline, so a peer that stops writing fails the test instead of hanging it.
// Header-only, so a benchmark can use it without linking the test library.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace hollistern::testing {

class LineReader {
 public:
  LineReader() = default;
  // Reads `fd`, which stays its owner's.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; nothing at the end of the stream (a partial last line
  // stays pending), on an error, or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Exactly `size` bytes, or nothing at the end of the stream, on an error or when `timeout` passes
  // first; bytes read before such an end stay for the next read.
  std::optional<std::string> read_exact(std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < size) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = pending_.substr(0, size);
    pending_.erase(0, size);
    return out;
  }

  // Appends what arrives before `deadline`; false at the end of the stream, on an error or at the
  // deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      // Large enough that a big frame (a native-messaging body of a few MiB) is read in few calls.
      char buffer[64 * 1024];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Whether the peer closed its end (or reading failed).
  bool ended() const { return ended_; }
  bool has_pending() const { return !pending_.empty(); }
  // What was read but is no whole line yet; the reader keeps none of it.
  std::string take_pending() { return std::exchange(pending_, {}); }

 private:
  int fd_ = -1;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace hollistern::testing
