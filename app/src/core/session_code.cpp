// A session code on the desktop and in the page.
#include "core/session_code.h"

#include "session/session_manager.h"

namespace hollistern::app {

Status show_session_code(const AppContext& app, std::string_view code, std::string_view site, std::string_view username,
                         SessionCodeWording wording) {
  const std::string shown = session::display_totp_code(code);
  SessionCodeTexts texts = wording(shown, site, username);
  DesktopNotification notification;
  notification.app_name = std::string(kAuthenticatorAppName);
  notification.icon = std::string(kAuthenticatorAppName);
  notification.summary = std::move(texts.summary);
  notification.body = std::move(texts.body);
  notification.urgency = texts.urgency;
  notification.expires_after = kTotpNotificationExpiry;
  // The page shows the code as well: a notification that cannot be shown is only reported.
  show_desktop_notification_reported(notification);

  const json::Value display = json::Value::object({{"site", json::Value::string(site)},
                                                   {"totp_code", json::Value::string(shown)},
                                                   {"username", json::Value::string(username)}});
  return app.events->emit_all(kTotpDisplayEvent, display);
}

}  // namespace hollistern::app
