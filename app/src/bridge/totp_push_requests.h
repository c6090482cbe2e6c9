// The bridge requests for TOTP codes outside a password request and for push approvals made on this
// desktop: whether a site and username have a TOTP configuration of their own, that configuration's
// code (signed), a local approval request, its status and the code kept for it once approved. Each
// answers one reply; only a poisoned enclave-client lock ends the connection instead.
#pragma once

#include <string_view>

#include "bridge/app_requests.h"
#include "bridge/messages.h"
#include "core/app_context.h"
#include "hollistern/error.h"

namespace hollistern::app::bridge {

inline constexpr std::string_view kNoTotpConfigFor = "No TOTP config found for {}@{}";  // username, site
inline constexpr std::string_view kFailedToGenerateTotp = "Failed to generate TOTP";
inline constexpr std::string_view kFailedToCreatePushRequest = "Failed to create push request";
inline constexpr std::string_view kTotpCodeNotFoundFor = "TOTP code not found for request: {}";  // request id

// Common to the two that ask the daemon: the enclave client's lock is held for the one exchange; a
// poisoned lock is the error, with no reply; a daemon whose session has lapsed locks the application
// session too and the page is told "session-locked", and the reply stays as below. Both block: run them
// on a worker.

// "totp_config_status" with the daemon's answer for the pair as sent; a failed exchange answers false.
// Answered whether the application is locked or not.
Result<IpcResponse> has_totp_config(const AppContext& app, const ipc_message::HasTotpConfig& request);

// "totp_code" with the configured pair's current code and a signature over {"code": code} (none when
// signing fails); "error" "No TOTP config found for {username}@{site}" for a pair without one; "error"
// "Failed to generate TOTP: {}" with the failure's text otherwise. While the application is locked the
// daemon is not asked: the page is told "session-locked", the window is brought forward and the answer
// is "error" "Desktop app is locked. Please unlock first.".
Result<IpcResponse> get_totp_code(const AppContext& app, const ipc_message::GetTotpCode& request);

// "push_request_created" with the new local request's id (any authenticated peer may ask); "error"
// "Failed to create push request: {}" with the failure's text. Blocks on the notification service.
IpcResponse trigger_local_push_request(const AppContext& app, const ipc_message::TriggerLocalPushRequest& request);

// "push_approval_status": "pending", "approved", "denied", or "expired" (also for an id never seen).
IpcResponse get_push_approval_status(const AppContext& app, const ipc_message::GetPushApprovalStatus& request);

// "push_totp_code" with the code kept for the request id, as often as it is asked; "error" "TOTP code
// not found for request: {id}" without one. While the application is locked: as get_totp_code, nothing
// read.
IpcResponse get_push_totp_code(const AppContext& app, const ipc_message::GetPushTotpCode& request);

}  // namespace hollistern::app::bridge
