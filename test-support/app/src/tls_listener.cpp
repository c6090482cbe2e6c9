// The local TLS server: two acceptors on one port, one accept loop each, a session per connection.
#include "app_testing/tls_listener.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace hollistern::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Another program may hold the port on ::1 that the kernel gave on 127.0.0.1: try a few ports.
constexpr int kPortAttempts = 20;

std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Owns its acceptor but only refers to the context and the session callback, so both must outlive
// the loop; they are members of the listener.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::ssl::context& tls, const TlsSession& session) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    error_code ignored;  // a client gone already is still handed over; its session sees it
    const std::string remote = address_text(socket.remote_endpoint(ignored));
    auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), tls);
    // Spawned and not awaited, so a long session does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), session(std::move(stream), remote), asio::detached);
  }
}

}  // namespace

TlsListener::TlsListener(TlsListenerOptions options, TlsSession session)
    : tls_(asio::ssl::context::tls_server), session_(std::move(session)) {
  error_code ec;
  tls_.use_certificate_chain(asio::buffer(options.chain_pem), ec);
  if (!ec) tls_.use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TLS listener: the chain or key is unusable: " + ec.message());
  // Zero leaves the library's own limit. It is set before the first stream is made, as a stream
  // takes its limits from the context at creation.
  if (options.max_tls_version != 0) SSL_CTX_set_max_proto_version(tls_.native_handle(), options.max_tls_version);

  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    tcp::acceptor v4(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = v4.local_endpoint().port();
    tcp::acceptor v6(io_);
    v6.open(tcp::v6());
    v6.set_option(asio::ip::v6_only(true));
    v6.bind(tcp::endpoint(asio::ip::make_address("::1"), port), ec);
    // Leaving the iteration closes both acceptors, and the next one asks the kernel for a new
    // port. ec keeps the last error for the message below.
    if (ec) continue;
    v6.listen();
    port_ = port;
    // Both loops are queued before the thread starts, since run() returns at once when there is no
    // work.
    asio::co_spawn(io_, accept_loop(std::move(v4), tls_, session_), asio::detached);
    asio::co_spawn(io_, accept_loop(std::move(v6), tls_, session_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return;
  }
  throw std::runtime_error("TLS listener: no port free on both 127.0.0.1 and ::1: " + ec.message());
}

TlsListener::~TlsListener() { stop(); }

// May be called twice, as PushPeer and then the destructor do; joinable() keeps the second call
// from joining again. Sessions are not finished but left suspended until the context is destroyed.
// Not for the listener's own thread, which cannot join itself.
void TlsListener::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<bool> accept_tls(TlsStream& stream) {
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace hollistern::testing
