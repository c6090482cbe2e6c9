// The application's push approval state: the device's registration, the state of the connection to
// the push service, the login-approval requests that wait for the user, the user's decisions, the TOTP
// codes kept for the browser side and the sending end of the command channel to the connection task.
// Held in memory only: everything starts empty with the application and is gone when it exits. The
// page's commands and the browser bridge read and change it under the client's lock; the connection
// task never takes that lock and works on the shared members through their own locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_events.h"
#include "hollistern/clock.h"
#include "hollistern/error.h"
#include "hollistern/guarded.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_string.h"
#include "push_client/command_channel.h"
#include "push_client/messages.h"
#include "push_client/rw_locked.h"
#include "push_client/service.h"

namespace hollistern::app::push_client {

// The connection's four states and the texts the page receives for them.
enum class ConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };
inline constexpr std::array<std::string_view, 4> kConnectionStateNames{"disconnected", "connecting", "connected",
                                                                       "reconnecting"};
constexpr std::span<const std::string_view> wire_names(ConnectionState) { return kConnectionStateNames; }

// What became of a request, as the page and the browser side read it.
enum class ApprovalStatus { Pending, Approved, Denied, Expired };
inline constexpr std::array<std::string_view, 4> kApprovalStatusNames{"pending", "approved", "denied", "expired"};
constexpr std::span<const std::string_view> wire_names(ApprovalStatus) { return kApprovalStatusNames; }

inline constexpr std::string_view kSendApprovalFailed = "Failed to send approval command";
inline constexpr std::string_view kSendShutdownFailed = "Failed to send shutdown command";

using PendingRequests = RwLocked<std::vector<PushRequest>>;

// Every pending entry with this id (exact comparison) goes; the others keep their order. Takes the
// list's write lock. Used by the client itself and by the connection once it has answered a request.
void remove_pending_requests(PendingRequests& pending, std::string_view request_id);

// The members the connection task works on, each shared by reference count and behind a lock of its
// own; the task gets its own references and never takes the client's lock.
struct ConnectionShares {
  // The adopted registration; empty until the first registration, then only replaced.
  std::shared_ptr<RwLocked<std::optional<PushConfig>>> config;
  std::shared_ptr<RwLocked<ConnectionState>> connection_state;
  // Requests waiting for a decision, in arrival order; an id may appear more than once.
  std::shared_ptr<PendingRequests> pending_requests;
  // Back-offs since a connection last opened; the connection task is its only user.
  std::shared_ptr<std::atomic<std::uint32_t>> reconnect_attempts;
  // The token the service issued during this run, which keys the answers before the stored one.
  std::shared_ptr<RwLocked<std::optional<SecretString>>> registration_token;
};

// Callers hold the SharedPushClient's lock around each call (the lock order: that lock, then at most
// one member lock). Decisions and kept codes are never removed during a run. The clock gives the
// Unix times of requests and registrations and must outlive the client.
class ConnectionTask;

class PushClient {
 public:
  explicit PushClient(const Clock& clock, PushService service = built_in_push_service());
  // Ends the connection task, if one runs, and waits for it.
  ~PushClient();

  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  const Clock& clock() const { return clock_; }
  const PushService& service() const { return service_; }

  ConnectionState get_state() const;
  // The adopted registration, or nothing before the first one.
  std::optional<PushConfig> get_config() const;

  // A copy of every pending request in arrival order; expired ones are not filtered out, they stay
  // until they are answered.
  std::vector<PushRequest> get_pending_requests() const;
  // Appends a copy; a second request with the same id is kept beside the first.
  void add_pending_request(PushRequest request);
  // The same for a request made on this desktop, which waits for the user alone: its decision takes
  // it out of the list at once, so the browser side learns it whether or not the service is reachable.
  void add_local_request(PushRequest request);

  // The recorded decision for the id (exact comparison): true approved, false denied; nothing when
  // none was recorded.
  std::optional<bool> get_approval_status(std::string_view request_id) const;
  // Records the user's decision (a later one replaces an earlier one), then hands it to the
  // connection task, waiting while the command channel is full; a request from the service stays
  // pending until the connection has answered it, a local one leaves the list at once. Fails with "Failed to send
  // approval command" once that task has ended (the decision stays recorded, the request pending). Before any
  // connection was started there is nobody to answer the service: the request leaves the pending list at once.
  Status send_approval(std::string_view request_id, bool approved);
  // Asks the connection task to close the connection and end, waiting while the channel is full;
  // returns once the order is queued. Fails with "Failed to send shutdown command" once the task has
  // ended; does nothing before any connection was started.
  Status stop();

  // Keeps the code made for an approved request (replacing an earlier one) for the browser side.
  void store_totp_code(std::string request_id, SecretString code);
  // A copy of the kept code; the code stays, so the same id can be asked again.
  std::optional<SecretString> get_totp_code(std::string_view request_id) const;

  // Adopts the stored registration, ignoring `device_name`; or, when the key store holds none (or a
  // text that is not one), makes a new one named `device_name` (default_device_name() when none is
  // given; an empty name stays empty) for the service's endpoint, stores it and adopts it. Fails with
  // the key store's text (kOpenEntryFailed when it cannot be read, kSaveFailed when the new record
  // cannot be stored); the adopted registration then stays as it was. Blocks on the key store.
  Result<PushConfig> register_device(std::optional<std::string> device_name);

  // Makes sure a registration is adopted (register_device with no name when none is), then starts
  // the connection task on a new command channel. A task already running is ended first (one
  // identity, one connection) and hands its unsent decisions to the new one. Fails with the error of
  // register_device, or when no thread can be started; the running task is then left as it was.
  Status start();

  // Opens a new command channel: its sender replaces the previous one (whose channel closes once no
  // other sender of it remains) and its receiver is handed to the new connection task. The sender
  // is kept after that task has ended, so later sends fail until the next channel.
  CommandReceiver open_command_channel();
  // New references to the members the connection task shares.
  ConnectionShares connection_shares() const { return shares_; }

  // Through it the connection emits events to the page; null until the start-up task sets it.
  void set_app_handle(std::shared_ptr<AppEvents> handle) { app_handle_ = std::move(handle); }
  std::shared_ptr<AppEvents> app_handle() const { return app_handle_; }

 private:
  // Looked up by a borrowed text, without copying the id.
  template <class V>
  using Table = std::map<std::string, V, std::less<>>;

  // Sends on a second handle of the current channel; false when there is none.
  std::optional<Status> send_command(PushClientCommand command);

  const Clock& clock_;
  const PushService service_;
  ConnectionShares shares_;
  RwLocked<Table<bool>> approval_statuses_;
  RwLocked<Table<SecretString>> totp_codes_;
  // The ids of the requests made on this desktop.
  RwLocked<std::set<std::string, std::less<>>> local_requests_;
  // Guarded by the client's lock, like app_handle_.
  std::optional<CommandSender> command_tx_;
  std::shared_ptr<AppEvents> app_handle_;
  // The current connection task, also after it has ended (until the next start).
  std::unique_ptr<ConnectionTask> task_;
};

// The status the page and the browser side report: pending while a request with the id is in the
// pending list (its expiry is not consulted), else the recorded decision, else expired, which is also
// the answer for an id the client has never seen.
ApprovalStatus request_status(const PushClient& client, std::string_view request_id);

// The application's one push client behind the lock that the commands and the bridge take around each
// use.
using SharedPushClient = Guarded<PushClient>;

inline constexpr std::string_view kRegistrationFailedLine = "Push registration failed: {}";

// The start-up task: under the client's lock for its whole run, gives the client `events`, adopts or
// makes the registration and starts the connection. A failure is logged ("[PushClient] Push
// registration failed: {}") and ends it: push stays off until the page starts it. Blocks on the key
// store: run it off the GUI thread.
void auto_start_push_client(SharedPushClient& client, std::shared_ptr<AppEvents> events);

}  // namespace hollistern::app::push_client
