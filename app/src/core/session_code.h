// Showing a session code of the password gate to the user: on the desktop as a notification and in
// the page as "totp-display". The page's command and the browser bridge both show codes this way,
// each with its own wording of the notification.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "core/notify.h"
#include "hollistern/error.h"

namespace hollistern::app {

// The notification's sender and icon.
inline constexpr std::string_view kAuthenticatorAppName = "hollistern-authenticator";
// A code lives 180 s; its notification no longer than that.
inline constexpr std::chrono::milliseconds kTotpNotificationExpiry{180000};

// The caller's wording of the notification.
struct SessionCodeTexts {
  std::string summary;
  std::string body;
  // Nothing sends no urgency hint.
  std::optional<NotificationUrgency> urgency;
};
// Words the notification for the code as shown ("123 456") and the pair it was issued for.
using SessionCodeWording = SessionCodeTexts (*)(std::string_view shown_code, std::string_view site,
                                                std::string_view username);

// Shows `code` (six digits) for the pair: a notification worded by `wording` from the authenticator's
// sender and icon, expiring with the code, whose outcome is only reported on standard error; then
// "totp-display" {"site", "totp_code": "123 456", "username"} to the page. Returns the event's
// outcome, which the caller logs or drops; the code is shown on the desktop either way.
Status show_session_code(const AppContext& app, std::string_view code, std::string_view site, std::string_view username,
                         SessionCodeWording wording);

}  // namespace hollistern::app
