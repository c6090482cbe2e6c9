// Sends replies to the application: one reply line per call, the whole line (the reply and its line
// feed) serialised before the first byte goes out and handed to the socket in one write. The
// connection's own task is the only writer of its socket, one reply at a time, so no lock is needed.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "types/response.h"

namespace hollistern::enclave {

namespace detail {

// The connection handler ends the connection with these texts.
inline constexpr std::string_view kSerializeFailed = "Failed to serialize response";
inline constexpr std::string_view kWriteFailed = "Failed to write response";
// Every reply line ends with one line-feed byte.
inline constexpr char kLineFeed = '\n';

// Succeeds when `text` is well-formed UTF-8, which the application's reader requires of a line.
Status check_reply_text(std::string_view text);

// Writes all of `bytes`; a send that takes no bytes counts as a failure, like any error.
template <class AsyncWriteStream>
boost::asio::awaitable<Status> write_all(AsyncWriteStream& stream, std::string_view bytes) {
  boost::system::error_code ec;
  const std::size_t written =
      co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  if (written != bytes.size()) co_return fail("the peer accepted no more bytes");
  co_return Status{};
}

}  // namespace detail

// Sends `reply` as its compact JSON text followed by a line feed, in one write, waiting while the
// socket cannot take more (a reply larger than the socket's buffer goes out in parts). `stream` is
// any Asio AsyncWriteStream (the connection's local stream socket in the daemon, whose sends never
// raise SIGPIPE: Asio sends with MSG_NOSIGNAL, so a peer that has gone away is an error). Fails with
// "Failed to serialize response" (nothing written) or "Failed to write response", each with the
// cause chained. After a failure the peer may hold part of a line; the caller ends the connection.
template <class AsyncWriteStream>
boost::asio::awaitable<Status> write_response(AsyncWriteStream& stream, const EnclaveResponse& reply) {
  SecretString line = serialize_response(reply);
  if (auto ok = detail::check_reply_text(line); !ok) {
    co_return fail(std::string(detail::kSerializeFailed), ok.error());
  }
  line += detail::kLineFeed;
  if (auto ok = co_await detail::write_all(stream, line); !ok) {
    co_return fail(std::string(detail::kWriteFailed), ok.error());
  }
  co_return Status{};
}

}  // namespace hollistern::enclave
