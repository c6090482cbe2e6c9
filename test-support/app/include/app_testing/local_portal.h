// A stand-in for the vendor's portal in tests: an HTTPS server on the TlsListener that serves every
// path of the portal's API under "/api/v1" with the real checks a portal makes. The e-mailed code is
// kept for the test to read instead of being mailed; challenges are random, bound to their id and to
// what they are for, and usable once; a registration and a login verify the COSE key (libcbor), the
// authenticator data and the ECDSA P-256 signature over the authenticator data and the challenge
// (OpenSSL) and keep the signature counter rising; the sync paths need the credential's current
// token and keep the account's documents by id. A test can make any path answer a chosen status and
// body instead, or stall (read the request and never answer). Every request is recorded.
// Thread-safe: the test's thread sets behaviour and reads records while the server's thread serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_testing/tls_listener.h"

namespace hollistern::testing {

// The name tests give the portal; it reaches the listener only through "connect_to".
inline constexpr const char* kPortalHost = "portal.hollistern.test";

struct PortalRequest {
  std::string method;  // "GET", "POST"
  std::string target;  // e.g. "/api/v1/sync/pull?since=0&limit=1000"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::string server_name;  // the SNI the client sent

  // The first header named `name` (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const;
  // The target without "/api/v1" and without the query.
  std::string path() const;
};

// What a path answers instead of its own work.
struct PortalOverride {
  enum class Kind { Reply, Stall };
  Kind kind = Kind::Reply;
  unsigned status = 200;
  std::string body;
  // How many requests it answers; none: every one until cleared.
  std::optional<int> times;

  static PortalOverride reply(unsigned status, std::string body, std::optional<int> times = std::nullopt) {
    return {Kind::Reply, status, std::move(body), times};
  }
  static PortalOverride stall() { return {Kind::Stall, 0, {}, std::nullopt}; }
};

// One document as the portal keeps it (the wire form's six keys).
struct PortalDocument {
  std::string doc_uuid;
  std::string encrypted_data;  // Base64 as received
  std::uint64_t hlc_timestamp = 0;
  std::string node_id;
  std::uint64_t version = 0;
  bool deleted = false;
};

class LocalPortal {
 public:
  explicit LocalPortal(TlsListenerOptions tls);
  ~LocalPortal();
  LocalPortal(const LocalPortal&) = delete;
  LocalPortal& operator=(const LocalPortal&) = delete;

  std::uint16_t port() const;
  // "https://portal.hollistern.test:{port}/api/v1".
  std::string base() const;

  // Answers every later request to `path` ("/auth/otp-request", "/sync/pull", ...) with `override`.
  void set_override(const std::string& path, PortalOverride override);
  void clear_overrides();

  // The code last mailed to `email`, as typed there.
  std::optional<std::string> code_for(const std::string& email) const;
  std::vector<PortalRequest> requests() const;
  // The requests to `path` (as PortalRequest::path gives it).
  std::vector<PortalRequest> requests_to(const std::string& path) const;
  // Why the portal refused requests, in order ("signature does not verify", ...): empty when every
  // check passed.
  std::vector<std::string> refusals() const;
  // The accounts' documents, by account e-mail, in ascending "hlcTimestamp".
  std::vector<PortalDocument> documents(const std::string& email) const;
  // Stores a document for `email` as a push would.
  void add_document(const std::string& email, PortalDocument document);
  // Forgets every document of `email`.
  void clear_documents(const std::string& email);
  // The current token of the registered credential `credential_id` (hexadecimal), or nothing.
  std::optional<std::string> token_of(const std::string& credential_id) const;
  // The challenge issued under `id`, in hexadecimal, also after its use.
  std::optional<std::string> challenge_of(const std::string& id) const;
  // The credential's last counter.
  std::optional<std::uint32_t> counter_of(const std::string& credential_id) const;
  // From now on a login whose counter is not above the credential's last one is let in (and
  // counted) instead of refused, as a portal does that leaves the counter out of its checks.
  void accept_counters_that_do_not_rise();
  std::size_t counters_not_risen() const;

  // Waits until `condition` holds for the records; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<PortalRequest>&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<TlsListener> listener_;
};

}  // namespace hollistern::testing
