// One HTTPS exchange with the portal on Beast: a fresh connection for every request (resolution,
// TCP, TLS verified the standard way against the trust store, one request, one reply), bounded in
// time and in the size of the reply it reads. The portal's operations (portal.h) build on it; it knows
// nothing of their paths or texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cert_pin.h"
#include "hollistern/error.h"
#include "hollistern/secret_string.h"

namespace hollistern::app::sync_client {

using namespace std::chrono_literals;

// Where the portal's API lives: "https://{host}[:{port}]{base_path}". The host is also the portal
// passkey's relying-party id.
struct PortalAddress {
  std::string host;
  std::uint16_t port = 443;
  std::string base_path;  // "/api/v1": no trailing slash, may be empty
  bool operator==(const PortalAddress&) const = default;
};

// An absolute https URL with a host name (no user information, query or fragment; a trailing slash is
// dropped). Fails with "Invalid portal address {url}: {why}".
Result<PortalAddress> parse_portal_address(std::string_view url);

struct HttpsLimits {
  // A portal that cannot be reached must not hold a sync for long: resolution, TCP and TLS together.
  std::chrono::milliseconds connect = 10s;
  // The whole exchange, from the first lookup to the last byte of the reply read.
  std::chrono::milliseconds total = 30s;
};

// Pulls carry up to a thousand encrypted documents; every other reply is a few short texts.
inline constexpr std::size_t kMaxPullReplyBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

enum class Method { Get, Post };

struct HttpsRequest {
  Method method = Method::Get;
  std::string target;  // the path below the base path, with its query
  // Sent as "Authorization: Bearer {token}" when present.
  const SecretString* bearer = nullptr;
  // Sent with the content type "application/json" when present.
  std::optional<SecretString> json_body;
  // Whether a successful reply's body is read; a failure status's body is read in any case.
  bool read_body = true;
  std::size_t max_body = kMaxReplyBytes;
};

struct HttpsReply {
  unsigned status = 0;
  // The body when it was read whole: a reply may carry an access token.
  std::optional<SecretString> body;
  // Why the body could not be read, when it was wanted and is missing.
  std::optional<Error> body_failure;
};

// What a transport failure before the status says when the deadline ended it.
inline constexpr std::string_view kTimedOut = "timed out";

// Runs one exchange on a context of its own on the calling thread, and returns once it has ended.
// Fails when no status arrived (an address that cannot be reached, a refused certificate, a bearer
// token that is no valid header value, the deadline): the transport's own text, "timed out" for the
// deadline. A status with an unreadable or oversized body is a reply whose body_failure says why.
// `connector` is the TLS configuration (cert_pin::build_standard_connector), made afresh by the caller
// for each request.
Result<HttpsReply> exchange(const cert_pin::TlsConnector& connector, const PortalAddress& portal,
                            const HttpsRequest& request, const HttpsLimits& limits = {});

// "{code} {reason}", the reason HTTP's standard phrase for the code, "Unknown" for a code without one.
std::string status_text(unsigned status);

}  // namespace hollistern::app::sync_client
