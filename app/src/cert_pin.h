// The TLS client configuration of the push connection: the standard web-PKI verification over the
// trust store, followed by a pin check that accepts the service only when its own key (the leaf pin)
// or the key of an issuing certificate it sent (the intermediate pin) is one of two build constants.
// The pins are SHA-256 digests of a DER subjectPublicKeyInfo, public values: whoever could change them
// could redirect the connection, so they are never settings of a shipped build.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/error.h"

// OpenSSL's list of certificates (STACK_OF(X509)), declared here so that includers need no more of it.
struct stack_st_X509;

namespace hollistern::app::cert_pin {

using Digest = crypto::Sha256Digest;

struct Pins {
  Digest leaf{};
  Digest intermediate{};
  bool operator==(const Pins&) const = default;
};

// How the verifier names itself in debug texts.
inline constexpr std::string_view kVerifierName = "PinnedSpkiVerifier";

// 64 lower-case hexadecimal digits, first byte first.
std::string to_hex(const Digest& digest);
// Exactly 64 lower-case hexadecimal digits, the only form a pin is written in.
Result<Digest> digest_from_hex(std::string_view text);

// SHA-256 of the certificate's subjectPublicKeyInfo in DER: the usual SPKI pin input. `der` must be
// exactly one DER certificate. Fails with "cert parse: {}" or "spki encode: {}", the library's reason
// in the placeholder.
Result<Digest> spki_sha256(crypto::ByteView der);

// The pin rule over a chain that has passed the standard verification: the leaf's digest against the
// leaf pin; failing that, the certificates sent after it, in their order, against the intermediate
// pin only. Holds nothing but the pins, so one instance serves any number of connections.
class PinnedSpkiVerifier {
 public:
  explicit PinnedSpkiVerifier(Pins pins) : pins_(pins) {}

  const Pins& pins() const { return pins_; }
  std::string_view debug_name() const { return kVerifierName; }

  // `leaf` is the server's certificate, `sent` every certificate the server sent in its order (the
  // leaf, when it stands first, is passed over). Fails with "SPKI pin mismatch (possible MITM on
  // wss://{host}): got {leaf digest}, expected leaf {leaf pin} or intermediate {intermediate pin}",
  // `host` being the name connected to; or with the leaf's own digest failure.
  Status check(X509* leaf, ::stack_st_X509* sent, std::string_view host) const;

 private:
  Pins pins_;
};

// What one connection's check leaves behind: the host it was made for and, when the pins refused the
// chain, the refusal's text. Lives on the connecting side for the length of the handshake.
struct ConnectionCheck {
  std::string host;
  std::string refusal;
};

// A TLS client configuration, shared by reference count: the trust store (OpenSSL's default verify
// paths, which the variables SSL_CERT_FILE and SSL_CERT_DIR replace), TLS 1.2 and 1.3, no
// renegotiation, no client certificate, and the server's chain verified or the handshake fails.
class TlsConnector {
 public:
  // The shared configuration; the caller takes its own reference (SSL_CTX_up_ref) to keep it.
  SSL_CTX* native_handle() const { return context_.get(); }
  bool pinned() const { return pinned_; }

  // Readies one connection's TLS object for `host`: the server name sent (for a name, not an address
  // literal), the name or address the leaf must be valid for, and `check` as the place where the pin
  // check leaves its refusal. `check` must stay alive until the handshake has ended; the caller
  // detaches it with forget() then. Fails only when the library refuses the name.
  Status prepare(SSL* ssl, std::string_view host, ConnectionCheck& check) const;
  // Detaches the connection's check: any later verification on it fails closed.
  static void forget(SSL* ssl);

  // Why a handshake on `ssl` failed, best reason first: the pins' refusal; the standard
  // verification's error, "certificate verify failed: {reason}"; else `library_error`.
  static std::string failure_text(SSL* ssl, const ConnectionCheck& check, std::string_view library_error);

 private:
  friend Result<TlsConnector> build_pinned_connector(const Pins& pins);
  friend Result<TlsConnector> build_standard_connector();
  TlsConnector(std::shared_ptr<SSL_CTX> context, bool pinned) : context_(std::move(context)), pinned_(pinned) {}

  std::shared_ptr<SSL_CTX> context_;
  bool pinned_ = false;
};

// The push connection's configuration: the standard verification, then `pins` (PinnedSpkiVerifier).
// Fails only when the library cannot make a configuration or load the trust store at all.
Result<TlsConnector> build_pinned_connector(const Pins& pins);
// The same configuration without the pin check, for connections verified the standard way alone.
Result<TlsConnector> build_standard_connector();

}  // namespace hollistern::app::cert_pin
