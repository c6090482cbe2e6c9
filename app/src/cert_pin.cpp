// The pin check on OpenSSL 3. The check replaces OpenSSL's chain verification step
// (SSL_CTX_set_cert_verify_callback): it runs that verification itself first, passes its error on
// unchanged, and only then compares digests. The verifier lives in the configuration's own data, so
// it lasts exactly as long as any connection that can still call it.
#include "cert_pin.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "hollistern/codec.h"

namespace hollistern::app::cert_pin {
namespace {

constexpr std::size_t kDigestHexSize = 2 * crypto::kSha256Size;

// The most recent reason the library queued, or `fallback`; the queue is emptied either way.
std::string library_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

Result<Digest> spki_digest_of(X509* certificate) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (size <= 0) return fail(fmt::format("spki encode: {}", library_reason("no public key")));
  auto digest = crypto::sha256(crypto::ByteView(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return digest;
}

std::string host_in_address(std::string_view host) {
  // An IPv6 literal is written in brackets, as it stands in an address.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

bool is_address_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// ---- Where the pieces live in OpenSSL's objects ------------------------------------------------

void free_verifier(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinnedSpkiVerifier*>(pointer);
}

int verifier_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
  return index;
}

int check_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The chain step of every handshake made with a pinned configuration.
int verify_chain(X509_STORE_CTX* store, void* argument) {
  // The standard verification first; its error stays in `store` and becomes the handshake's.
  if (X509_verify_cert(store) <= 0) return 0;
  const auto* verifier = static_cast<const PinnedSpkiVerifier*>(argument);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl != nullptr ? static_cast<ConnectionCheck*>(SSL_get_ex_data(ssl, check_index())) : nullptr;
  if (verifier == nullptr || check == nullptr) {
    // A connection that was not readied for the check is refused, never waved through.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto checked = verifier->check(X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store), check->host);
  if (!checked) {
    check->refusal = checked.error().message();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

Result<std::shared_ptr<SSL_CTX>> standard_context() {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), ContextFree{});
  if (!context) return fail(fmt::format("Failed to create a TLS configuration: {}", library_reason("out of memory")));
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(fmt::format("Failed to set the TLS versions: {}", library_reason("unsupported")));
  }
  // A server may not renegotiate a connection whose chain was checked once.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(fmt::format("Failed to load the trust store: {}", library_reason("unknown error")));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

}  // namespace

std::string to_hex(const Digest& digest) { return codec::hex_encode(digest); }

Result<Digest> digest_from_hex(std::string_view text) {
  const bool lower_hex =
      text.size() == kDigestHexSize && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!lower_hex) return fail("a pin is 64 lower-case hexadecimal digits");
  auto bytes = codec::hex_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

Result<Digest> spki_sha256(crypto::ByteView der) {
  ERR_clear_error();
  const unsigned char* at = der.data();
  std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!certificate) return fail(fmt::format("cert parse: {}", library_reason("not a DER certificate")));
  if (at != der.data() + der.size()) return fail("cert parse: bytes after the certificate");
  return spki_digest_of(certificate.get());
}

Status PinnedSpkiVerifier::check(X509* leaf, ::stack_st_X509* sent, std::string_view host) const {
  auto leaf_digest = spki_digest_of(leaf);
  if (!leaf_digest) return std::unexpected(std::move(leaf_digest.error()));
  if (*leaf_digest == pins_.leaf) return {};
  const int count = sent != nullptr ? sk_X509_num(sent) : 0;
  for (int i = 0; i < count; ++i) {
    X509* certificate = sk_X509_value(sent, i);
    // The leaf is compared with the leaf pin only.
    if (certificate == leaf || X509_cmp(certificate, leaf) == 0) continue;
    auto digest = spki_digest_of(certificate);
    if (!digest) continue;  // a key that cannot be encoded matches no pin; the others still count
    if (*digest == pins_.intermediate) return {};
  }
  return fail(fmt::format("SPKI pin mismatch (possible MITM on wss://{}): got {}, expected leaf {} or intermediate {}",
                          host_in_address(host), to_hex(*leaf_digest), to_hex(pins_.leaf), to_hex(pins_.intermediate)));
}

Status TlsConnector::prepare(SSL* ssl, std::string_view host, ConnectionCheck& check) const {
  check.host = std::string(host);
  check.refusal.clear();
  if (is_address_literal(check.host)) {
    // No server name for an address: the leaf must be valid for the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), check.host.c_str()) != 1) {
      return fail(fmt::format("Invalid address {}", check.host));
    }
  } else if (SSL_set_tlsext_host_name(ssl, check.host.c_str()) != 1 || SSL_set1_host(ssl, check.host.c_str()) != 1) {
    ERR_clear_error();
    return fail(fmt::format("Invalid host name {}", check.host));
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_ex_data(ssl, check_index(), &check) != 1) return fail("Failed to ready the TLS connection");
  return {};
}

void TlsConnector::forget(SSL* ssl) { SSL_set_ex_data(ssl, check_index(), nullptr); }

std::string TlsConnector::failure_text(SSL* ssl, const ConnectionCheck& check, std::string_view library_error) {
  if (!check.refusal.empty()) return check.refusal;
  const long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified != X509_V_OK)
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  return std::string(library_error);
}

Result<TlsConnector> build_pinned_connector(const Pins& pins) {
  auto context = standard_context();
  if (!context) return std::unexpected(std::move(context.error()));
  auto verifier = std::make_unique<PinnedSpkiVerifier>(pins);
  if (SSL_CTX_set_ex_data(context->get(), verifier_index(), verifier.get()) != 1) {
    return fail("Failed to create a TLS configuration: out of memory");
  }
  // Owned by the configuration from here on: freed with it.
  SSL_CTX_set_cert_verify_callback(context->get(), verify_chain, verifier.release());
  return TlsConnector(std::move(*context), /*pinned=*/true);
}

Result<TlsConnector> build_standard_connector() {
  auto context = standard_context();
  if (!context) return std::unexpected(std::move(context.error()));
  return TlsConnector(std::move(*context), /*pinned=*/false);
}

}  // namespace hollistern::app::cert_pin
