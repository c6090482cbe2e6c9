// A login-approval request made on this desktop rather than by the push service: the browser side
// (through the bridge) and the page ask for one when a login should be approved in the window. It waits
// in the push client's pending list like any other request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "hollistern/error.h"

namespace hollistern::app::push_client {

// How long a local request waits for the user.
inline constexpr std::uint64_t kLocalRequestLifetimeSeconds = 300;
// What a local request says of its origin when the caller says nothing.
inline constexpr std::string_view kLocalIpAddress = "127.0.0.1";
inline constexpr std::string_view kLocalUserAgent = "Hollistern Extension";

inline constexpr std::string_view kEmitPushRequestFailed = "Failed to emit push-request event";
inline constexpr std::string_view kPushNotificationSummary = "Push Approval Request";
inline constexpr std::string_view kPushNotificationBody =
    "Approve login to {}\n\nUser: {}\nLocation: {}\n\nClick to approve or deny this request.";
inline constexpr std::string_view kUnknownLocation = "Unknown location";

// What the caller tells of the login; the optional texts fall back to the local defaults, the location
// to none.
struct LocalPushRequest {
  std::string site;
  std::string username;
  std::optional<std::string> ip_address = std::nullopt;
  std::optional<std::string> user_agent = std::nullopt;
  std::optional<std::string> location = std::nullopt;
};

// Makes the request (a fresh random id, an empty challenge, its Unix time and an expiry
// kLocalRequestLifetimeSeconds later, both from the push client's clock), appends it to the pending list
// under the push client's lock, brings the window "main" forward and keeps it on top (un-minimise, show,
// focus, always-on-top; nothing when the window does not exist), sends the page "push-request" with the
// request and shows the desktop notification "Push Approval Request". Returns the request's id. Fails
// with "Failed to emit push-request event: {}" when the page cannot be told: the request then stays
// pending and no notification is shown. A notification that cannot be shown is only logged. Blocks on
// the notification service: run it on a worker.
Result<std::string> trigger_local_push_request(const AppContext& app, LocalPushRequest request);

}  // namespace hollistern::app::push_client
