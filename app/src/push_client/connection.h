// The push connection's socket: a WebSocket over TLS to the push service's "wss" address, opened on
// an Asio executor in one attempt (addresses, TCP, TLS with the given configuration, WebSocket
// upgrade). The only translation unit of the push client that holds Beast and TLS code.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cert_pin.h"
#include "hollistern/error.h"

namespace hollistern::app::push_client {

using PushSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The parts of a push address that a connection needs.
struct PushAddress {
  std::string host;  // a name, or an address literal without brackets
  std::uint16_t port = 443;
  std::string target = "/";  // path and query
  bool operator==(const PushAddress&) const = default;
};

// "wss://host[:port][/path][?query]"; any other scheme, user information, a fragment or a bad port
// fails with "Invalid push address {url}: {why}". An unencrypted address is never accepted.
Result<PushAddress> parse_push_address(std::string_view url);

// A silent peer must not hold an attempt forever: TCP, TLS and the upgrade together get this long.
inline constexpr std::chrono::seconds kOpenTimeout{10};

struct OpenOptions {
  std::chrono::milliseconds timeout = kOpenTimeout;
};

// One attempt to open the socket. The host's addresses are tried in turn (in a test build only the
// loopback routes of the test settings, no name being looked up); TLS sends the host as server name
// (not an address literal) and verifies the leaf for it; the upgrade asks for the address's target
// with the standard handshake headers only. Errors, each naming its stage:
//   "Refusing to resolve {host} in a test build" / "Failed to resolve {host}: {why}"
//   "Failed to connect to {host}:{port}: {why}"
//   "TLS handshake with {host} failed: {why}", where {why} is the pin refusal ("SPKI pin mismatch
//     ..."), "certificate verify failed: {reason}" of the standard verification, or the library's text
//   "HTTP error: {status} {reason}" when the server answers the upgrade with another status than 101
//   "WebSocket handshake with {host} failed: {why}"
// The returned socket has no timeouts left on it.
struct OpenOutcome {
  Result<std::unique_ptr<PushSocket>> socket;
  // The status of an upgrade that the server answered with another status than 101.
  std::optional<unsigned> refused_status;
};
boost::asio::awaitable<OpenOutcome> open_push_socket(PushAddress address, cert_pin::TlsConnector connector,
                                                     OpenOptions options = {});

}  // namespace hollistern::app::push_client
