// The page's commands over the push client: a local approval request, the pending list, a request's
// status, the user's approval and denial, the connection's start, stop and state, the flag that keeps
// the window up while the approvals dialog is open, and the device's registration. Only the approval
// is gated (by the command table: quarantine, then the application session).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.h"
#include "push_client/push_client.h"

namespace hollistern::app::dispatch {

// The new local request's id (push_client::trigger_local_push_request), or that operation's error.
Result<std::string> trigger_local_push_request(const Call& call, Text site, Text username, OptionalText ip_address,
                                               OptionalText user_agent, OptionalText location);
// Every pending request in arrival order, expired ones included; [] when none.
Result<std::vector<push_client::PushRequest>> get_pending_push_requests(const Call& call);
// "pending", "approved", "denied" or "expired" (also for an id never seen).
Result<std::string> get_push_approval_status(const Call& call, Text request_id);
// Records the denial, also for an id that is not pending, and hands it to the connection task (which
// answers the service and then takes the request out of the pending list); before any start the
// request leaves the list at once. "Failed to send approval command" once the task has ended.
Status deny_push_request(const Call& call, Text request_id);

inline constexpr std::string_view kRequestNotFound = "Request {} not found";
inline constexpr std::string_view kNoTotpConfiguration = "No TOTP configuration found for {}/{}";
inline constexpr std::string_view kCodeNotificationSummary = "TOTP Code Generated";
inline constexpr std::string_view kCodeNotificationBody =
    "Your 2FA code for {}\n\n{}\n\nCode will auto-fill in browser.";
// The code on the screen is a second factor: it goes soon and stays out of the notification history.
inline constexpr std::chrono::seconds kCodeNotificationExpiry{30};

// Approves a pending request ("Request {id} not found" otherwise; its expiry is not checked): the
// daemon's current TOTP code for the request's site and user ("No TOTP configuration found for
// {site}/{user}" without one, "Failed to generate TOTP code: {}" on the daemon's error) is shown in a
// transient notification, kept for the browser side under the request id and returned; the decision
// goes to the connection task as send_approval does (its error is the command's, the code stays kept).
Result<SecretString> approve_push_request(const Call& call, Text request_id);

// Starts the connection task (ending one that runs); the registration's key-store text on failure.
Status start_push_client(const Call& call);
// Asks the connection task to end; "Failed to send shutdown command" once it has ended; nothing
// before any start.
Status stop_push_client(const Call& call);
// "disconnected", "connecting", "connected" or "reconnecting".
Result<std::string> get_push_connection_state(const Call& call);
// The approvals dialog is open (or closed): a session code shown meanwhile keeps the window up.
Status set_push_approval_active(const Call& call);
Status set_push_approval_inactive(const Call& call);

// The device's registration as the page sees it: all six members, the token always "" (it keys the
// answers to the service; the page never needs it).
// Adopts the stored registration or makes, stores and adopts a new one named `device_name` (the
// default name when none is given), under the client's lock; the key store's text on failure.
Result<push_client::PushConfig> register_push_device(const Call& call, OptionalText device_name);
// Forgets the stored registration (none stored is fine); "Failed to delete push config from keyring"
// when the key store keeps it. The running client keeps its copy.
Status revoke_push_device(const Call& call);
// The stored registration, or null when none can be read; "Failed to deserialize push config" for a
// stored text that is not one. Takes no lock.
Result<std::optional<push_client::PushConfig>> get_push_device_config(const Call& call);

}  // namespace hollistern::app::dispatch
