// The portal's transport: one coroutine per exchange on a context of its own, two deadlines (the
// connection's and the whole exchange's) kept by the TCP stream, bodies in secret memory.
#include "sync_client/https.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "cert_pin.h"
#include "hollistern/secret_memory.h"

#ifdef HOLLISTERN_TEST_HOOKS
#include "test_settings.h"
#endif

namespace hollistern::app::sync_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

using SecretBody = http::basic_string_body<char, std::char_traits<char>, SecretAllocator<char>>;
using SecretFlatBuffer = beast::basic_flat_buffer<SecretAllocator<char>>;
// The bearer token travels in a header field: the fields live in secret memory too.
using SecretFields = http::basic_fields<SecretAllocator<char>>;
using Request = http::request<SecretBody, SecretFields>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::string_view kScheme = "https://";
constexpr std::uint16_t kDefaultPort = 443;
constexpr std::string_view kJsonContentType = "application/json";

std::unexpected<Error> invalid_address(std::string_view url, std::string_view why) {
  return fail(fmt::format("Invalid portal address {}: {}", url, why));
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Control characters would end the header line early and start another one.
bool is_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

bool timed_out(const error_code& ec, SteadyTime deadline) {
  return ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline;
}

std::unexpected<Error> transport_failure(const error_code& ec, SteadyTime deadline, std::string what) {
  ERR_clear_error();
  if (timed_out(ec, deadline)) return fail(std::string(kTimedOut));
  return fail(fmt::format("{}: {}", what, ec.message()));
}

// The addresses to try, in order, found before `deadline`.
asio::awaitable<Result<std::vector<tcp::endpoint>>> endpoints_of(const PortalAddress& portal, SteadyTime deadline) {
#ifdef HOLLISTERN_TEST_HOOKS
  // A test build looks no name up: only loopback routes.
  (void)deadline;  // nothing to wait for
  co_return test_settings::route_endpoints(portal.host, portal.port);
#else
  std::vector<tcp::endpoint> endpoints;
  const auto executor = co_await asio::this_coro::executor;
  // The timer may fire after the lookup ended; it then finds the resolver still alive.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([resolver](const error_code& ec) {
    if (!ec) resolver->cancel();
  });
  error_code ec;
  const auto results = co_await resolver->async_resolve(portal.host, std::to_string(portal.port),
                                                        asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (ec) co_return transport_failure(ec, deadline, fmt::format("Failed to resolve {}", portal.host));
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
#endif
}

std::string host_field(const PortalAddress& portal) {
  if (portal.port == kDefaultPort) return portal.host;
  return fmt::format("{}:{}", portal.host, portal.port);
}

Result<std::unique_ptr<Request>> build_request(const PortalAddress& portal, const HttpsRequest& request) {
  auto built = std::make_unique<Request>(request.method == Method::Get ? http::verb::get : http::verb::post,
                                         portal.base_path + request.target, 11);
  Request& message = *built;
  message.set(http::field::host, host_field(portal));  // not secret
  if (request.bearer != nullptr) {
    if (!is_header_value(request.bearer->view())) return fail("the access token is not a valid header value");
    SecretString value("Bearer ");
    value += *request.bearer;
    message.set(http::field::authorization, beast::string_view(value.data(), value.size()));
  }
  if (request.json_body) {
    message.set(http::field::content_type, beast::string_view(kJsonContentType.data(), kJsonContentType.size()));
    message.body().assign(request.json_body->data(), request.json_body->size());
  }
  message.keep_alive(false);
  message.prepare_payload();
  return built;
}

// What one exchange keeps while it runs. On the heap: GCC 12 takes Asio's allocation of a coroutine
// frame this large for a mismatched new and delete.
struct Connection {
  Connection(const asio::any_io_executor& executor, asio::ssl::context& context) : stream(executor, context) {}
  TlsStream stream;
  cert_pin::ConnectionCheck check;
  SecretFlatBuffer buffer;
  http::response_parser<SecretBody, SecretAllocator<char>> parser;
};

[[gnu::noinline]] asio::awaitable<Result<HttpsReply>> run_exchange(const PortalAddress& portal,
                                                                   const HttpsRequest& request, HttpsLimits limits,
                                                                   const cert_pin::TlsConnector& connector) {
  const SteadyTime start = std::chrono::steady_clock::now();
  const SteadyTime total_deadline = start + limits.total;
  const SteadyTime connect_deadline = std::min(total_deadline, start + limits.connect);

  auto built = build_request(portal, request);
  if (!built) co_return std::unexpected(std::move(built.error()));
  const std::unique_ptr<Request> message = std::move(*built);
  auto endpoints = co_await endpoints_of(portal, connect_deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  // The stream keeps its own reference to the shared configuration.
  SSL_CTX_up_ref(connector.native_handle());
  asio::ssl::context context(connector.native_handle());
  auto connection = std::make_unique<Connection>(co_await asio::this_coro::executor, context);
  TlsStream& stream = connection->stream;
  SSL* ssl = stream.native_handle();
  if (auto prepared = connector.prepare(ssl, portal.host, connection->check); !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }

  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_at(connect_deadline);
  error_code ec;
  co_await tcp_layer.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_failure(ec, connect_deadline, fmt::format("Failed to connect to {}", host_field(portal)));
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  std::string refused;
  if (ec && !timed_out(ec, connect_deadline)) {
    refused = cert_pin::TlsConnector::failure_text(ssl, connection->check, ec.message());
  }
  // The check is the connection's; nothing may reach it after the handshake.
  cert_pin::TlsConnector::forget(ssl);
  if (ec) {
    ERR_clear_error();
    if (refused.empty()) co_return fail(std::string(kTimedOut));
    co_return fail(fmt::format("TLS handshake with {} failed: {}", portal.host, refused));
  }

  tcp_layer.expires_at(total_deadline);
  co_await http::async_write(stream, *message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_failure(ec, total_deadline, "Failed to send the request");
  auto& parser = connection->parser;
  // The status comes first whatever the body's size; the size is judged once the status is known.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(stream, connection->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_failure(ec, total_deadline, "Failed to read the reply");

  HttpsReply reply;
  reply.status = parser.get().result_int();
  const bool success = reply.status >= 200 && reply.status <= 299;
  if (success && !request.read_body) co_return reply;
  const auto announced = parser.content_length();
  if (announced && *announced > request.max_body) {
    ec = http::error::body_limit;
  } else {
    parser.body_limit(request.max_body);
    co_await http::async_read(stream, connection->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    reply.body = SecretString(std::move(parser.get().body()));
  } else if (ec == http::error::body_limit) {
    reply.body_failure = Error(fmt::format("the reply is larger than {} bytes", request.max_body));
  } else if (timed_out(ec, total_deadline)) {
    reply.body_failure = Error(std::string(kTimedOut));
  } else {
    reply.body_failure = Error(fmt::format("Failed to read the reply body: {}", ec.message()));
  }
  ERR_clear_error();
  co_return reply;
}

}  // namespace

Result<PortalAddress> parse_portal_address(std::string_view url) {
  if (!url.starts_with(kScheme)) return invalid_address(url, "the scheme must be https");
  const std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return invalid_address(url, "no query or fragment");
  const std::size_t path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  PortalAddress address;
  std::string_view host = authority;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid_address(url, "the port must be a number from 1 to 65535");
    }
    address.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return invalid_address(url, "no host");
  for (const char c : host) {
    if (!is_name_character(c)) return invalid_address(url, "the host must be a name");
  }
  address.host = std::string(host);
  if (path_start != std::string_view::npos) address.base_path = std::string(rest.substr(path_start));
  while (!address.base_path.empty() && address.base_path.back() == '/') address.base_path.pop_back();
  return address;
}

Result<HttpsReply> exchange(const cert_pin::TlsConnector& connector, const PortalAddress& portal,
                            const HttpsRequest& request, const HttpsLimits& limits) {
  asio::io_context io;
  std::optional<Result<HttpsReply>> outcome;
  asio::co_spawn(io, run_exchange(portal, request, limits, connector),
                 [&outcome](std::exception_ptr thrown, Result<HttpsReply> result) {
                   if (thrown) {
                     outcome = fail("the HTTPS exchange ended unexpectedly");
                   } else {
                     outcome = std::move(result);
                   }
                 });
  io.run();
  if (!outcome) return fail("the HTTPS exchange ended unexpectedly");
  return std::move(*outcome);
}

std::string status_text(unsigned status) {
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return fmt::format("{} Unknown", status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

}  // namespace hollistern::app::sync_client
