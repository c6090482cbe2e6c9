// What the push tests share: a trust store of their own roots (SSL_CERT_FILE and SSL_CERT_DIR for the
// test's scope), a push peer serving a chosen chain, and one connection attempt made on a private
// io_context and waited for.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <openssl/evp.h>
#include <openssl/hmac.h>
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
        opened.socket = (co_await push_client::open_push_socket(address, connector, options)).socket;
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

// ---- The service's side of the protocol, computed with OpenSSL alone ------------------------------

inline std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Whether `signature_hex` is the Ed25519 signature of `message` under `public_key_hex`.
inline bool ed25519_signature_holds(std::string_view public_key_hex, std::string_view message,
                                    std::string_view signature_hex) {
  const auto key_bytes = from_hex(public_key_hex);
  const auto signature = from_hex(signature_hex);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool holds = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                     EVP_DigestVerify(context, signature.data(), signature.size(),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return holds;
}

// HMAC-SHA-256 of `data` keyed with `key`, as lower-case hex.
inline std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 0xf];
  }
  return hex;
}

}  // namespace hollistern::app::testing
