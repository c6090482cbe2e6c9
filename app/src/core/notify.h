// Desktop notifications through the freedesktop notification service (libnotify on the session bus).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::app {

enum class NotificationUrgency { Low, Normal, Critical };

// An expiry that leaves it to the notification server how long the notification is shown.
inline constexpr std::chrono::milliseconds kServerChosenExpiry{-1};

struct DesktopNotification {
  // The sender the server shows; empty for the application's own name.
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;  // a themed icon name such as "dialog-warning"
  // Nothing sends no urgency hint, so the server applies its own default.
  std::optional<NotificationUrgency> urgency = NotificationUrgency::Normal;
  // How long the server shows it (kServerChosenExpiry: as long as the server likes); nothing means it
  // stays until the user closes it.
  std::optional<std::chrono::milliseconds> expires_after;
  // A notice that carries a secret such as a second-factor code: the server shows it without keeping
  // it in its history (the "transient" hint).
  bool transient = false;
};

// `text` with the characters that notification servers read as body markup ("<", ">", "&", quotes)
// escaped, for outside text (site names, usernames, locations) placed in a body.
std::string markup_escaped(std::string_view text);

// Shows `notification` and returns once the server has accepted it. Synchronous; any thread; never
// call from a GUI thread. Fails with "Failed to show desktop notification" and the bus's reason
// (no session bus, no notification server).
Status show_desktop_notification(const DesktopNotification& notification);

// show_desktop_notification for a notice whose content is shown elsewhere too: the outcome is only
// reported on standard error, "[Hollistern] ✓ OS notification shown" or "[Hollistern] ✗ OS
// notification failed: {cause}". Never writes the notification's text.
void show_desktop_notification_reported(const DesktopNotification& notification);

}  // namespace hollistern::app
