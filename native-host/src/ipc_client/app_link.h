// The host's side of the desktop application, as far as this build has it: no bridge client yet,
// so the application is never reached. Forwarded requests fail as they do when the application is
// not running, and a new browser session's code is shown by the extension itself.
#pragma once

#include <string_view>

#include "messaging/response.h"

namespace hollistern::host::app_link {

inline constexpr std::string_view kNotRunningText =
    "Desktop app not running. Please start the Hollistern authenticator.";

// The reply of a forwarded request when the application does not answer.
Response not_running();

// Tells the application the code of a new browser session; true only when it acknowledged it.
bool send_totp_established(std::string_view session_id, std::string_view code, std::string_view site,
                           std::string_view username);

}  // namespace hollistern::host::app_link
