// The libnotify wrapper. libnotify keeps one process-wide connection, set up on first use and again
// when the notification server it knew has gone.
#include "core/notify.h"

#include <libnotify/notify.h>

#include <mutex>

#include "hollistern/log.h"

namespace hollistern::app {

namespace {

static_assert(kServerChosenExpiry.count() == NOTIFY_EXPIRES_DEFAULT);

// The application name the notification server shows as the sender.
constexpr char kAppName[] = "Hollistern";

NotifyUrgency to_libnotify(NotificationUrgency urgency) {
  switch (urgency) {
    case NotificationUrgency::Low: return NOTIFY_URGENCY_LOW;
    case NotificationUrgency::Critical: return NOTIFY_URGENCY_CRITICAL;
    case NotificationUrgency::Normal: break;
  }
  return NOTIFY_URGENCY_NORMAL;
}

// libnotify's state is process-wide and not thread-safe: every use of it holds this lock.
std::mutex& libnotify_mutex() {
  static std::mutex mutex;
  return mutex;
}

// What one attempt gives: shown, or the server's error (the caller frees it).
struct Attempt {
  bool shown = false;
  GError* error = nullptr;
};

Attempt show_once(const DesktopNotification& notification) {
  NotifyNotification* n = notify_notification_new(notification.summary.c_str(), notification.body.c_str(),
                                                  notification.icon.empty() ? nullptr : notification.icon.c_str());
  if (!notification.app_name.empty()) notify_notification_set_app_name(n, notification.app_name.c_str());
  if (notification.urgency) notify_notification_set_urgency(n, to_libnotify(*notification.urgency));
  notify_notification_set_timeout(
      n, notification.expires_after ? static_cast<gint>(notification.expires_after->count()) : NOTIFY_EXPIRES_NEVER);
  if (notification.transient) notify_notification_set_hint(n, "transient", g_variant_new_boolean(TRUE));
  Attempt attempt;
  attempt.shown = notify_notification_show(n, &attempt.error) != FALSE;
  g_object_unref(n);
  return attempt;
}

// libnotify keeps talking to the server it reached first; once that server is gone (the desktop's
// notification daemon restarted) every call fails with "service unknown". Such a call reached no
// server, so starting libnotify over and trying once more cannot show a notification twice.
bool server_went_away(const GError* error) {
  return error != nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
}

}  // namespace

std::string markup_escaped(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

Status show_desktop_notification(const DesktopNotification& notification) {
  constexpr std::string_view kFailure = "Failed to show desktop notification";
  std::lock_guard lock(libnotify_mutex());
  if (!notify_is_initted() && !notify_init(kAppName)) {
    return fail(std::string(kFailure), Error("libnotify could not be initialised"));
  }
  Attempt attempt = show_once(notification);
  if (!attempt.shown && server_went_away(attempt.error)) {
    notify_uninit();
    if (notify_init(kAppName)) {
      g_error_free(attempt.error);
      attempt = show_once(notification);
    }
  }
  if (!attempt.shown) {
    Error cause(attempt.error != nullptr ? attempt.error->message : "the notification server refused it");
    if (attempt.error != nullptr) g_error_free(attempt.error);
    return fail(std::string(kFailure), std::move(cause));
  }
  return {};
}

void show_desktop_notification_reported(const DesktopNotification& notification) {
  static constexpr Logger kLog("[Hollistern] ");
  if (auto shown = show_desktop_notification(notification); !shown) {
    kLog.line("✗ OS notification failed: {}", shown.error().chain());
  } else {
    kLog.write("✓ OS notification shown");
  }
}

}  // namespace hollistern::app
