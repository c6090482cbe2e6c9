// What the push connection builds and reads besides the message records: the signed register text,
// the approval answer keyed with the registration token, the back-off between attempts, and the
// handling of one text frame from the service (the token it issues, the requests it sends). No
// socket here: the connection loop calls these between its reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_events.h"
#include "hollistern/error.h"
#include "hollistern/secret_string.h"
#include "push_client/messages.h"
#include "push_client/push_client.h"

namespace hollistern::app::push_client {

// The version the register message and its signed text name.
inline constexpr std::string_view kClientVersion = "0.6.0";
inline constexpr std::string_view kParseFailed = "Failed to parse server message";

// Four lines joined by a line feed (none after the last): the device id, the device name, the client
// version and `unix_time` in decimal.
std::string register_text(const PushConfig& config, std::uint64_t unix_time);
// "ed25519:{public key hex}:{signature hex}".
std::string registration_signature(std::string_view public_key_hex, std::string_view signature_hex);

// Four lines: the request id, the device id, "true" or "false", and the challenge (empty for a
// request that is not pending, so the text then ends with a line feed).
std::string approval_text(std::string_view request_id, std::string_view device_id, bool approved,
                          std::string_view challenge);
// HMAC-SHA-256 of `text` keyed with the token's bytes, as 64 lower-case hex digits. Fails only when
// the library cannot run the MAC.
Result<std::string> approval_answer(const SecretString& token, std::string_view text);

// The wait before the `attempt`-th new attempt since a connection last opened (counted from 1):
// 2 * 2^attempt seconds, at most kMaxBackoff; it saturates for every larger count.
inline constexpr std::chrono::seconds kMaxBackoff{60};
std::chrono::seconds backoff_delay(std::uint32_t attempt);

// One text frame from the service. register_success: the token replaces the stored registration's
// (loaded and saved again; a failure of either leaves everything as it was) and then fills
// `token_slot`, which keys this run's answers. push_request: appended to `pending` with expires_at =
// timestamp + expires_in (saturating), then sent to the page as "push-request" when `events` is
// given (a failed emission is ignored: the request stays listed). The acknowledgements and errors
// change nothing. Fails with "Failed to parse server message" for a text that is no server message.
// Takes each lock only for its own change; blocks on the key store for register_success.
Status handle_server_message(std::string_view text, PendingRequests& pending, const std::shared_ptr<AppEvents>& events,
                             RwLocked<std::optional<SecretString>>& token_slot);

}  // namespace hollistern::app::push_client
