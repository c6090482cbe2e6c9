// Framing over POSIX descriptors, retrying partial and interrupted reads and writes.
#include "messaging/framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "diagnostics/host_log.h"
#include "hollistern/text.h"

namespace hollistern::host::messaging {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of input";

MessagingError io_error(std::string text) { return MessagingError{MessagingError::Kind::Io, std::move(text), 0}; }

// Fills all of `out`, or fails at the end of input or on an error.
MessagingResult<void> read_exactly(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  // Asking for zero bytes succeeds without touching the descriptor, which is how a frame with an
  // empty body is read.
  while (done < size) {
    // Asks only for what is still missing: a 4-byte header that arrives as 1 byte and then 3 takes
    // two passes, the second writing at offset 1.
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(std::strerror(errno)));
    }
    // Input that closes between two frames gives the same Io error as input cut off inside one.
    if (n == 0) return std::unexpected(io_error(std::string(kEndOfInput)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

MessagingResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(std::strerror(errno)));
    }
    // After a short write the view keeps just the unsent tail: 4 of 10 bytes written leaves the
    // last 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

MessagingError too_large(std::uint64_t size) { return MessagingError{MessagingError::Kind::MessageTooLarge, {}, size}; }

}  // namespace

std::string fmt_messaging_error(const MessagingError& error) {
  switch (error.kind) {
    case MessagingError::Kind::Io: return fmt::format("IO error: {}", error.text);
    case MessagingError::Kind::Json: return fmt::format("JSON error: {}", error.text);
    case MessagingError::Kind::MessageTooLarge: return fmt::format("Message too large: {} bytes", error.size);
  }
  return error.text;
}

MessagingResult<std::string> read_frame(int fd) {
  std::uint32_t length = 0;
  char header[sizeof length];
  if (auto read = read_exactly(fd, header, sizeof header); !read) return std::unexpected(std::move(read.error()));
  std::memcpy(&length, header, sizeof length);  // the machine's own byte order
  // Checked before the body is allocated, so a bad header cannot demand up to 4 GiB. The refused
  // body stays unread, so the descriptor is no longer at a frame boundary.
  if (length > kMaxMessageSize) return std::unexpected(too_large(length));
  std::string body(length, '\0');
  if (auto read = read_exactly(fd, body.data(), body.size()); !read) return std::unexpected(std::move(read.error()));
  return body;
}

MessagingResult<void> write_frame(int fd, std::string_view body) {
  if (body.size() > kMaxMessageSize) return std::unexpected(too_large(body.size()));
  // The limit check above keeps this cast from truncating.
  const auto length = static_cast<std::uint32_t>(body.size());
  // Reserves the four length bytes in front, so "{}" becomes a 6-byte frame: the length 2, then
  // the text.
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame.append(body);
  return write_all(fd, frame);
}

MessagingResult<Request> read_message(int fd) {
  auto body = read_frame(fd);
  if (!body) return std::unexpected(std::move(body.error()));
  // Logged before parsing, so a body the reader refuses still leaves a trace; one that is not
  // UTF-8 skips the log but still goes to the reader.
  if (text::is_valid_utf8(*body)) kNativeHostLine.line("Received JSON: {}", render_received_json(*body));
  auto request = read_request_json(*body);
  if (!request) {
    // The whole frame has been consumed by now, so after a Json error the next read starts at a
    // header.
    return std::unexpected(
        MessagingError{MessagingError::Kind::Json, masked_read_error(*body, request.error().message()), 0});
  }
  return std::move(*request);
}

MessagingResult<void> write_message(int fd, const Response& response) {
  std::string body = write_response(response);
  if (body.size() > kMaxMessageSize) {
    const std::string text = fmt::format("Response too large: {} bytes", body.size());
    log_error("{}", text);
    // Replaced before framing, because write_frame would refuse the oversized body and send
    // nothing.
    body = write_response(Response::failure(text));
  }
  return write_frame(fd, body);
}

}  // namespace hollistern::host::messaging
