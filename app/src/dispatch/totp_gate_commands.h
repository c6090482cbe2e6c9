// The page commands of the session TOTP gate: whether a password needs a session code, issuing one
// for a request (shown on the desktop and in the page, with the window brought forward for a while),
// checking it and recording a valid one.
#pragma once

#include <chrono>
#include <string_view>

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

Result<bool> should_prompt_for_totp(const Call& call);
// Seconds until a code is needed; none while locked or in "Always".
Result<std::optional<std::uint64_t>> get_time_until_next_totp(const Call& call);
// Does anything only within a minute after a code was validated.
Status record_valid_totp(const Call& call);
// True once for the pair's pending code; the session id plays no part.
Result<bool> validate_totp_code(const Call& call, Text session_id, Text site, Text username, Text code);

// Issues a code for the pair (whatever the lock state) and answers its six digits. Shows it in a
// desktop notification ("🔐 TOTP Code for {site}", "Code: {123 456}\nUser: {username}"), emits
// "totp-display" {"site", "totp_code": "123 456", "username"}, and when the window exists brings it
// forward (unminimise, show, always on top, focus) and hides it again after the options' delay. A
// failed notification or event is logged or ignored; only a failed draw of the code fails.
Result<std::string> generate_totp_for_request(const Call& call, Text session_id, Text site, Text username);

}  // namespace hollistern::app::dispatch
