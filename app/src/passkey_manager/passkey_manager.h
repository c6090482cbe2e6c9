// The passkey requests that the browser side makes while they wait for the user's decision in the window,
// and the active credential of each relying party. Held in memory only: everything starts empty with the
// application and is gone when it exits. The manager never talks to the daemon.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hollistern/clock.h"
#include "hollistern/error.h"
#include "hollistern/guarded.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"

namespace hollistern::app::passkey_manager {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// How long a request waits for the user's decision.
inline constexpr std::uint64_t kRequestLifetimeSeconds = 300;
// How long a finished request (approved, denied or expired) stays readable, so that the bridge, which
// polls every 500 ms, sees its outcome; afterwards it is dropped so that the tables cannot grow for as
// long as the application runs.
inline constexpr std::uint64_t kFinishedRetentionSeconds = 600;

inline constexpr std::string_view kRequestNotFound = "Request not found";

enum class PasskeyRequestType { Create, Sign };
inline constexpr std::array<std::string_view, 2> kPasskeyRequestTypeNames{"create", "sign"};
constexpr std::span<const std::string_view> wire_names(PasskeyRequestType) { return kPasskeyRequestTypeNames; }

enum class PasskeyRequestStatus { Pending, Approved, Denied, Expired };

// One request as it was made; never changed afterwards. Its JSON form has all twelve keys in this order,
// an absent optional as null.
struct PasskeyRequest {
  std::string request_id;
  PasskeyRequestType request_type = PasskeyRequestType::Create;
  std::string site;
  std::string rp_id;
  std::string username;
  std::optional<std::string> user_display_name;
  Bytes user_handle;
  Bytes challenge;
  std::optional<std::uint8_t> version;
  std::optional<Bytes> credential_id;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  HOLLISTERN_JSON(PasskeyRequest, request_id, request_type, site, rp_id, username, user_display_name, user_handle,
                  challenge, version, credential_id, created_at, expires_at)
};

// One entry of the request table.
struct PasskeyRequestState {
  PasskeyRequest request;
  PasskeyRequestStatus status = PasskeyRequestStatus::Pending;
  std::optional<json::Value> result;
  // Unix second at which the request stopped being pending; unset while pending.
  std::optional<std::uint64_t> finished_at;
};

// The two tables, each behind a readers-writer lock of its own. Every operation takes exactly one table
// lock for its whole run; callers hold the SharedPasskeyManager's lock around each call (the lock order:
// that lock, then one table lock). A pending request whose expires_at lies before the current second
// counts as expired in every operation; finished requests are swept kFinishedRetentionSeconds after they
// finished by the create, list and status operations. The clock must outlive the manager.
class PasskeyRequestManager {
 public:
  explicit PasskeyRequestManager(const Clock& clock);

  PasskeyRequestManager(const PasskeyRequestManager&) = delete;
  PasskeyRequestManager& operator=(const PasskeyRequestManager&) = delete;

  // The new request's id (a random version-4 UUID); fails only when no UUID can be made.
  Result<std::string> create_passkey_request(std::string site, std::string rp_id, std::string username,
                                             std::optional<std::string> user_display_name, Bytes user_handle,
                                             Bytes challenge, std::optional<std::uint8_t> version);
  Result<std::string> create_authentication_request(std::string rp_id, std::string username, Bytes credential_id,
                                                    Bytes challenge);

  // Copies of the pending requests, in no fixed order; overdue ones become expired first.
  std::vector<PasskeyRequest> get_pending_requests();
  // Pending to approved with `result`, only while the request is still pending: false when the id is
  // unknown or the request has finished (the result is then dropped).
  bool approve_request(std::string_view request_id, json::Value result);
  // Denies the request, also one that expired or was denied already; an approved one stays approved
  // (its passkey or signature is made). Fails with kRequestNotFound.
  Status deny_request(std::string_view request_id);
  // Pending to expired, for a request whose waiter has given up, so that nobody can approve it any more
  // and a passkey made for it would be delivered to no one. A finished request keeps its outcome; an
  // unknown id changes nothing.
  void expire_request(std::string_view request_id);

  std::optional<PasskeyRequest> get_request(std::string_view request_id) const;
  std::optional<PasskeyRequestStatus> get_request_status(std::string_view request_id);
  std::optional<json::Value> get_request_result(std::string_view request_id) const;

  void set_active_passkey(std::string rp_id, Bytes credential_id);
  std::optional<Bytes> get_active_passkey(std::string_view rp_id) const;
  // Forgets every active choice that names `credential_id`, for a removed passkey.
  void clear_active_passkey(std::span<const std::uint8_t> credential_id);

  // How many requests the table holds, finished ones included.
  std::size_t request_count() const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Table = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  std::uint64_t unix_seconds() const;
  Result<std::string> insert(PasskeyRequest request);
  // Under the requests' write lock: overdue pending requests become expired, and requests finished
  // kFinishedRetentionSeconds ago or earlier are dropped.
  void sweep(std::uint64_t now);

  const Clock& clock_;
  mutable std::shared_mutex requests_mutex_;
  Table<PasskeyRequestState> requests_;
  std::optional<std::uint64_t> swept_at_;  // the second of the last sweep; under the requests' lock
  mutable std::shared_mutex active_mutex_;
  Table<Bytes> active_passkeys_;
};

// The application's one manager behind the lock that the commands and the bridge take around each manager
// call.
using SharedPasskeyManager = Guarded<PasskeyRequestManager>;

}  // namespace hollistern::app::passkey_manager
