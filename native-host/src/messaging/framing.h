// Browser native messaging: every message, both ways, is a 4-byte length in the machine's byte order
// followed by that many bytes of UTF-8 JSON, at most 1 MiB. Blocking reads and writes on the given
// descriptors (standard input and output in the host).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "messaging/request.h"
#include "messaging/response.h"

namespace hollistern::host::messaging {

inline constexpr std::uint32_t kMaxMessageSize = 1048576;

struct MessagingError {
  enum class Kind { Io, Json, MessageTooLarge };
  Kind kind = Kind::Io;
  std::string text;  // Io and Json: the cause's own text
  std::uint64_t size = 0;  // MessageTooLarge: the announced or serialised length
};
// "IO error: {}", "JSON error: {}", "Message too large: {} bytes".
std::string fmt_messaging_error(const MessagingError& error);

template <class T>
using MessagingResult = std::expected<T, MessagingError>;

// One frame's body. A length over the limit fails before any of the body is read.
MessagingResult<std::string> read_frame(int fd);
// Writes one frame in a single write sequence; standard output is unbuffered, so the frame is
// flushed once this returns. A body over the limit fails and nothing is written.
MessagingResult<void> write_frame(int fd, std::string_view body);

// Reads one frame as a Request, writing "[Native Host] Received JSON: {}" (secret fields hidden)
// for a body that is UTF-8.
MessagingResult<Request> read_message(int fd);
// Writes `response` as one frame. A reply too large for a frame is answered instead with
// {"success":false,"error":"Response too large: {n} bytes"}, so the extension still gets an answer.
MessagingResult<void> write_message(int fd, const Response& response);

}  // namespace hollistern::host::messaging
