// Sends replies to the application: one reply line per call, the whole reply serialised before the
// first byte goes out. The connection's own task is the only writer of its socket, one reply at a
// time, so no lock is needed around the two writes.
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
inline constexpr std::string_view kNewlineFailed = "Failed to write newline";
// Every reply line ends with one line-feed byte.
inline constexpr std::string_view kLineFeed = "\n";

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

// Sends `reply` as its compact JSON text and then a line feed, as two writes, waiting while the
// socket cannot take more. `stream` is any Asio AsyncWriteStream (the connection's local stream
// socket in the daemon, whose sends never raise SIGPIPE: Asio sends with MSG_NOSIGNAL, so a peer
// that has gone away is an error). Fails with "Failed to serialize response" (nothing written),
// "Failed to write response" or "Failed to write newline", each with the cause chained. After a
// failure the peer may hold part of a line; the caller ends the connection.
template <class AsyncWriteStream>
boost::asio::awaitable<Status> write_response(AsyncWriteStream& stream, const EnclaveResponse& reply) {
  const std::string body = serialize_response(reply);
  if (auto ok = detail::check_reply_text(body); !ok) {
    co_return fail(std::string(detail::kSerializeFailed), ok.error());
  }
  if (auto ok = co_await detail::write_all(stream, body); !ok) {
    co_return fail(std::string(detail::kWriteFailed), ok.error());
  }
  if (auto ok = co_await detail::write_all(stream, detail::kLineFeed); !ok) {
    co_return fail(std::string(detail::kNewlineFailed), ok.error());
  }
  co_return Status{};
}

}  // namespace hollistern::enclave
