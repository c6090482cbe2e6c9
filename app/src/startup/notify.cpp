// The libnotify wrapper. libnotify keeps one process-wide connection, set up once.
#include "startup/notify.h"

#include <libnotify/notify.h>

#include <mutex>

namespace hollistern::app {

namespace {

// The application name the notification server shows as the sender.
constexpr char kAppName[] = "Hollistern";

NotifyUrgency to_libnotify(NotificationUrgency urgency) {
  switch (urgency) {
    case NotificationUrgency::Low:
      return NOTIFY_URGENCY_LOW;
    case NotificationUrgency::Critical:
      return NOTIFY_URGENCY_CRITICAL;
    case NotificationUrgency::Normal:
      break;
  }
  return NOTIFY_URGENCY_NORMAL;
}

// notify_init is not thread-safe; the first caller makes it, the rest wait for it.
bool ensure_initialised() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init(kAppName) != FALSE; });
  return ready;
}

}  // namespace

Status show_desktop_notification(const DesktopNotification& notification) {
  constexpr std::string_view kFailure = "Failed to show desktop notification";
  if (!ensure_initialised()) return fail(std::string(kFailure), Error("libnotify could not be initialised"));

  NotifyNotification* n =
      notify_notification_new(notification.summary.c_str(), notification.body.c_str(),
                              notification.icon.empty() ? nullptr : notification.icon.c_str());
  if (!notification.app_name.empty()) notify_notification_set_app_name(n, notification.app_name.c_str());
  notify_notification_set_urgency(n, to_libnotify(notification.urgency));
  notify_notification_set_timeout(
      n, notification.expires_after ? static_cast<gint>(notification.expires_after->count()) : NOTIFY_EXPIRES_NEVER);

  GError* error = nullptr;
  const gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    Error cause(error != nullptr ? error->message : "the notification server refused it");
    if (error != nullptr) g_error_free(error);
    return fail(std::string(kFailure), std::move(cause));
  }
  return {};
}

}  // namespace hollistern::app
