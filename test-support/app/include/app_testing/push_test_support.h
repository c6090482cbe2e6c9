// What the push tests share: a trust store of their own roots (SSL_CERT_FILE and SSL_CERT_DIR for the
// test's scope), a push peer serving a chosen chain, and one connection attempt made on a private
// io_context and waited for.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "app_testing/cert_factory.h"
#include "app_testing/push_peer.h"
#include "cert_pin.h"
#include "hollistern/testing/scoped_env.h"
#include "hollistern/testing/support.h"
#include "push_client/connection.h"

namespace hollistern::app::testing {

// Trusts exactly `roots` for the object's life.
class TrustedRoots {
 public:
  explicit TrustedRoots(std::initializer_list<const hollistern::testing::TestCertificate*> roots)
      : file_(hollistern::testing::write_trust_store(dir_.path("trust"), roots)),
        cert_file_("SSL_CERT_FILE", file_.string().c_str()),
        cert_dir_("SSL_CERT_DIR", dir_.path("trust/certs").c_str()) {}

 private:
  hollistern::testing::ScratchDir dir_;
  std::filesystem::path file_;
  hollistern::testing::ScopedEnv cert_file_;
  hollistern::testing::ScopedEnv cert_dir_;
};

// A peer serving `chain_pem` with the leaf's key.
inline std::unique_ptr<hollistern::testing::PushPeer> serve(std::string chain_pem,
                                                            const hollistern::testing::TestCertificate& leaf,
                                                            int max_tls_version = 0) {
  return std::make_unique<hollistern::testing::PushPeer>(
      hollistern::testing::TlsListenerOptions{std::move(chain_pem), leaf.key_pem, max_tls_version});
}

// An opened socket with the context it lives on (the socket goes first).
struct OpenedSocket {
  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
  Result<std::unique_ptr<push_client::PushSocket>> socket = fail("not attempted");
};

// One attempt at `url` with `connector`, run to its end.
inline OpenedSocket open_socket(std::string_view url, const cert_pin::TlsConnector& connector,
                                push_client::OpenOptions options = {}) {
  OpenedSocket opened;
  auto address = push_client::parse_push_address(url);
  if (!address) {
    opened.socket = std::unexpected(address.error());
    return opened;
  }
  boost::asio::co_spawn(
      *opened.io,
      [&opened, address = *address, connector, options]() -> boost::asio::awaitable<void> {
        opened.socket = co_await push_client::open_push_socket(address, connector, options);
      },
      boost::asio::detached);
  opened.io->run();
  opened.io->restart();
  return opened;
}

// The attempt's outcome as one text: "open" or its error.
inline std::string attempt(std::string_view url, const cert_pin::TlsConnector& connector,
                           push_client::OpenOptions options = {}) {
  OpenedSocket opened = open_socket(url, connector, options);
  return opened.socket ? std::string("open") : opened.socket.error().message();
}

inline cert_pin::Digest spki_of(const hollistern::testing::TestCertificate& certificate) {
  auto digest = cert_pin::spki_sha256(certificate.der);
  EXPECT_TRUE(digest) << digest.error().message();
  return digest ? *digest : cert_pin::Digest{};
}

inline cert_pin::TlsConnector pinned(const cert_pin::Pins& pins) {
  auto connector = cert_pin::build_pinned_connector(pins);
  EXPECT_TRUE(connector) << connector.error().message();
  return std::move(*connector);
}

}  // namespace hollistern::app::testing
