// The application's push approval state: the login-approval requests that wait for the user, the
// user's decisions and the TOTP codes kept for the browser side. Held in memory only: everything starts
// empty with the application and is gone when it exits. The page's commands and the browser bridge read
// and change it; the connection to the push service that will feed and answer it comes later.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/clock.h"
#include "hollistern/error.h"
#include "hollistern/guarded.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_string.h"

namespace hollistern::app::push_client {

// One approval request as the application holds it, hands it to the page and lists it. Its JSON form
// has all nine keys in this order, an absent location as null.
struct PushRequest {
  std::string request_id;
  std::string site;
  std::string username;
  std::string ip_address;
  std::optional<std::string> location;
  std::string user_agent;
  // The text the approval answer covers; empty for a request made on this desktop.
  std::string challenge;
  std::uint64_t timestamp = 0;   // Unix seconds
  std::uint64_t expires_at = 0;  // Unix seconds
  HOLLISTERN_JSON(PushRequest, request_id, site, username, ip_address, location, user_agent, challenge, timestamp,
                  expires_at)
};

// What became of a request, as the page and the browser side read it.
enum class ApprovalStatus { Pending, Approved, Denied, Expired };
inline constexpr std::array<std::string_view, 4> kApprovalStatusNames{"pending", "approved", "denied", "expired"};
constexpr std::span<const std::string_view> wire_names(ApprovalStatus) { return kApprovalStatusNames; }

// The three tables, each behind a readers-writer lock of its own; every operation holds one of them for
// its copy, lookup or change and nothing else. Callers hold the SharedPushClient's lock around each call
// (the lock order: that lock, then one table lock). Decisions and kept codes are never removed during a
// run. The clock gives the requests' Unix times and must outlive the client.
class PushClient {
 public:
  explicit PushClient(const Clock& clock);

  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  const Clock& clock() const { return clock_; }

  // A copy of every pending request in arrival order; expired ones are not filtered out, they stay
  // until they are answered.
  std::vector<PushRequest> get_pending_requests() const;
  // Appends a copy; a second request with the same id is kept beside the first.
  void add_pending_request(PushRequest request);

  // The recorded decision for the id (exact comparison): true approved, false denied; nothing when
  // none was recorded.
  std::optional<bool> get_approval_status(std::string_view request_id) const;
  // Records the user's decision (a later one replaces an earlier one) and hands it on. Without a
  // connection to the push service, which this build never opens, nothing is sent and the request
  // leaves the pending list at once. Never fails yet: sending to the connection will.
  Status send_approval(std::string_view request_id, bool approved);

  // Keeps the code made for an approved request (replacing an earlier one) for the browser side.
  void store_totp_code(std::string request_id, SecretString code);
  // A copy of the kept code; the code stays, so the same id can be asked again.
  std::optional<SecretString> get_totp_code(std::string_view request_id) const;

 private:
  // Looked up by a borrowed text, without copying the id.
  template <class V>
  using Table = std::map<std::string, V, std::less<>>;

  // Every pending entry with this id goes; the others keep their order.
  void remove_pending_request(std::string_view request_id);

  const Clock& clock_;
  mutable std::shared_mutex pending_mutex_;
  std::vector<PushRequest> pending_requests_;
  mutable std::shared_mutex statuses_mutex_;
  Table<bool> approval_statuses_;
  mutable std::shared_mutex codes_mutex_;
  Table<SecretString> totp_codes_;
};

// The status the page and the browser side report: pending while a request with the id is in the
// pending list (its expiry is not consulted), else the recorded decision, else expired, which is also
// the answer for an id the client has never seen.
ApprovalStatus request_status(const PushClient& client, std::string_view request_id);

// The application's one push client behind the lock that the commands and the bridge take around each
// use.
using SharedPushClient = Guarded<PushClient>;

}  // namespace hollistern::app::push_client
