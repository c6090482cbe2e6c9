// A local TLS server for tests: listens on 127.0.0.1 and ::1 on one port, on a thread and an
// io_context of its own, with a chosen certificate chain and key, and hands every accepted connection,
// before its TLS handshake, to a session coroutine of the test's choosing. The push peer and the
// portal's peer are sessions on it. Destruction stops the context (sessions end at their next wait)
// and joins the thread.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace hollistern::testing {

struct TlsListenerOptions {
  // The chain the server sends, leaf first, and the leaf's private key, both PEM.
  std::string chain_pem;
  std::string key_pem;
  // The highest TLS version offered (TLS1_2_VERSION keeps the certificates readable on the wire);
  // 0 for OpenSSL's own.
  int max_tls_version = 0;
};

// One accepted connection as its session gets it: the stream before the TLS handshake, and the
// address the client came from ("127.0.0.1:port" or "[::1]:port").
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using TlsSession = std::function<boost::asio::awaitable<void>(std::shared_ptr<TlsStream>, std::string remote)>;

class TlsListener {
 public:
  // Listens at once; throws std::runtime_error when the chain, the key or a socket cannot be set up.
  TlsListener(TlsListenerOptions options, TlsSession session);
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;
  ~TlsListener();

  std::uint16_t port() const { return port_; }
  // The listener's context: post work to it to act on a session's stream from the test's thread.
  boost::asio::io_context& context() { return io_; }
  // Stops serving and joins the thread; the context and what it holds stay until destruction, so the
  // owner of streams taken from sessions can release them first. Idempotent.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  TlsSession session_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The server's side of the TLS handshake; false when the client broke it off.
boost::asio::awaitable<bool> accept_tls(TlsStream& stream);

}  // namespace hollistern::testing
