// Opening the push socket on Beast: one deadline over TCP, TLS and the upgrade; errors worded by
// stage so that the caller's log line says where an attempt ended.
#include "push_client/connection.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <charconv>
#include <vector>

#ifdef HOLLISTERN_TEST_HOOKS
#include "test_settings.h"
#endif

namespace hollistern::app::push_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Parses a push address and opens one WebSocket connection to it in a coroutine. The host is
// turned into endpoints, a stream is built on the given TLS configuration, and then TCP, TLS and
// the upgrade run in turn; a failure ends the attempt with an error that names its stage. Network
// errors arrive as codes through redirect_error, not as exceptions. The attempt owns the socket
// until it returns it, so an early exit closes it. Nothing is retried here, and a refused upgrade
// also hands its HTTP status to the caller.
constexpr std::string_view kScheme = "wss://";
// Must agree with the default of PushAddress::port: an address without a port keeps that default,
// and host_field leaves this value out.
constexpr std::uint16_t kDefaultPort = 443;

std::unexpected<Error> invalid_address(std::string_view url, std::string_view why) {
  return fail(fmt::format("Invalid push address {}: {}", url, why));
}

bool scheme_matches(std::string_view url) {
  // Guards the indexing below and the cut after the scheme in parse_push_address.
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return false;
  }
  return true;
}

// The addresses to try, in order.
asio::awaitable<Result<std::vector<tcp::endpoint>>> addresses_of(const PushAddress& address) {
#ifdef HOLLISTERN_TEST_HOOKS
  // A test build looks no name up: only loopback routes.
  co_return test_settings::route_endpoints(address.host, address.port);
#else
  // `address` is a reference and has to live until this coroutine ends; open_socket keeps it in
  // its own frame.
  std::vector<tcp::endpoint> endpoints;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  error_code ec;
  const auto results = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("Failed to resolve {}: {}", address.host, ec.message()));
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
#endif
}

// The Host field: the port only when it is not the scheme's own.
std::string host_field(const PushAddress& address) {
  // An IPv6 literal is held without brackets and needs them back, or its colons would run into the
  // port: ::1 with port 8443 gives [::1]:8443, with 443 just [::1].
  const std::string host =
      address.host.find(':') != std::string::npos ? fmt::format("[{}]", address.host) : address.host;
  if (address.port == kDefaultPort) return host;
  return fmt::format("{}:{}", host, address.port);
}

std::string library_text(const error_code& ec) {
  // OpenSSL queues its errors per thread, and entries left behind could be taken for the failure
  // of a later TLS operation on the same thread. `ec` already carries what the text needs.
  ERR_clear_error();
  return ec.message();
}

}  // namespace

Result<PushAddress> parse_push_address(std::string_view url) {
  if (!scheme_matches(url)) return invalid_address(url, "the scheme must be wss");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('#') != std::string_view::npos) return invalid_address(url, "a fragment is not allowed");
  // The authority ends at the first slash or question mark, so a colon or '@' in the path or query
  // is not read as a port or user information.
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  PushAddress address;
  if (authority_end != std::string_view::npos) {
    address.target = std::string(rest.substr(authority_end));
    if (address.target.front() == '?') address.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) return invalid_address(url, "user information is not allowed");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid_address(url, "an IPv6 address lacks its ']'");
    // In [::1]:8443 the bracket closes at index 4, so the host is the 3 characters ::1 and ":8443"
    // is left for the port.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid_address(url, "text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return invalid_address(url, "an empty port");
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return invalid_address(url, "an empty port");
  }
  if (host.empty()) return invalid_address(url, "no host");
  address.host = std::string(host);
  if (!port.empty()) {
    // Wider than the port field, so 70000 is seen as out of range instead of being cut to 4464.
    // The check of `end` refuses trailing text such as "443x".
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid_address(url, "the port must be a number from 1 to 65535");
    }
    address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

namespace {

// The values live in the coroutine's frame across its waits, but `refused_status` refers to the
// caller's object, which must outlast this attempt.
asio::awaitable<Result<std::unique_ptr<PushSocket>>> open_socket(PushAddress address, cert_pin::TlsConnector connector,
                                                                 OpenOptions options,
                                                                 std::optional<unsigned>& refused_status) {
  const auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await addresses_of(address);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  // The stream keeps its own reference to the shared configuration.
  SSL_CTX_up_ref(connector.native_handle());
  // Asio's context takes over the handle and frees it when destroyed, which uses up the reference
  // added above; without that, the connector's own would be dropped. The context ends with this
  // function while the socket lives on, because the SSL object holds a reference of its own.
  asio::ssl::context context(connector.native_handle());
  auto socket = std::make_unique<PushSocket>(executor, context);
  SSL* ssl = socket->next_layer().native_handle();
  cert_pin::ConnectionCheck check;
  // Has to come before the handshake, which runs with whatever is set on `ssl` by then.
  if (auto prepared = connector.prepare(ssl, address.host, check); !prepared) {
    co_return fail(fmt::format("TLS handshake with {} failed: {}", address.host, prepared.error().message()));
  }

  auto& tcp_layer = beast::get_lowest_layer(*socket);
  // Set once for two steps, so a slow connect leaves less for the TLS handshake: of 10 s, a
  // connect of 7 s leaves 3.
  tcp_layer.expires_after(options.timeout);
  error_code ec;
  // Tries the endpoints in order until one accepts; if none does, `ec` comes from the last one
  // tried.
  co_await tcp_layer.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("Failed to connect to {}:{}: {}", address.host, address.port, ec.message()));

  co_await socket->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
  // Worded before the check is detached, since failure_text still reads it. The return waits until
  // after forget, so that forget runs on success and failure alike.
  const std::string refused = ec ? cert_pin::TlsConnector::failure_text(ssl, check, library_text(ec)) : std::string();
  // The check lives in this frame only; nothing may reach it after the handshake.
  cert_pin::TlsConnector::forget(ssl);
  if (ec) co_return fail(fmt::format("TLS handshake with {} failed: {}", address.host, refused));

  // The WebSocket layer keeps the deadline from here on.
  tcp_layer.expires_never();
  // The suggested client settings have no idle timeout and send no keep-alive pings, so after the
  // upgrade the stream does not end a quiet connection by itself.
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = options.timeout;
  socket->set_option(timeouts);
  // Only the standard handshake headers: the device names itself in its first message.
  socket->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  websocket::response_type response;
  co_await socket->async_handshake(response, host_field(address), address.target,
                                   asio::redirect_error(asio::use_awaitable, ec));
  // Here the server did answer, so its status is kept: a 401 sets `refused_status` to 401. After
  // any other failure it stays empty, which lets the caller tell the two apart.
  if (ec == websocket::error::upgrade_declined) {
    refused_status = response.result_int();
    co_return fail(fmt::format("HTTP error: {} {}", response.result_int(), std::string_view(response.reason())));
  }
  if (ec) co_return fail(fmt::format("WebSocket handshake with {} failed: {}", address.host, ec.message()));
  co_return socket;
}

}  // namespace

// The parameters are values because the coroutine starts only when awaited, and references to
// temporaries could be gone by then.
asio::awaitable<OpenOutcome> open_push_socket(PushAddress address, cert_pin::TlsConnector connector,
                                              OpenOptions options) {
  // The Result needs some content from the start; this error is replaced once open_socket returns.
  OpenOutcome outcome{fail("not attempted"), std::nullopt};
  outcome.socket = co_await open_socket(std::move(address), std::move(connector), options, outcome.refused_status);
  co_return outcome;
}

}  // namespace hollistern::app::push_client
