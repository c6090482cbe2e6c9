// One bridge connection from the WebSocket handshake to its end: the first message must prove the
// token within a short wait, then sealed requests are read, handled and answered one at a time.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "bridge/server.h"
#include "hollistern/error.h"

namespace hollistern::app::bridge {

// A peer that has not proved the token by then is refused.
inline constexpr auto kAuthTimeout = std::chrono::seconds(3);
// A peer that has not completed the WebSocket upgrade by then is dropped, so that silent
// connections cannot pile up before the token check.
inline constexpr auto kUpgradeTimeout = std::chrono::seconds(3);
// The largest message read: far above any request (a passkey request's byte arrays are a few
// kilobytes as JSON), small enough that every connection at once cannot exhaust memory.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kInvalidMessageFormat = "Invalid message format";
inline constexpr std::string_view kTokenLength = "Token length";

// Serves `socket` until the peer goes away, closes or is refused (success), or the connection must
// end without a reply (an error: a frame that does not open, a server token that gives no key, a
// reply that cannot be sealed or sent). The socket's executor must be a strand; blocking steps run
// on `workers`.
boost::asio::awaitable<Status> handle_connection(boost::asio::local::stream_protocol::socket socket,
                                                 BridgeHandles handles, boost::asio::thread_pool& workers);

}  // namespace hollistern::app::bridge
