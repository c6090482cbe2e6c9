// The desktop notifier against dbusmock's notification server on the test's bus: what reaches the
// server, a server that went away and came back (the desktop's notification daemon restarted), and
// no server at all.
#include "core/notify.h"

#include <gtest/gtest.h>

#include <optional>

#include "app_testing/notification_test_support.h"

namespace hollistern::app {
namespace {

using namespace std::chrono_literals;
using testing::MockNotificationServer;

DesktopNotification notice(std::optional<NotificationUrgency> urgency) {
  DesktopNotification n;
  n.app_name = "hollistern-authenticator";
  n.icon = "dialog-information";
  n.summary = "Summary";
  n.body = "Body";
  n.urgency = urgency;
  n.expires_after = 180000ms;
  return n;
}

TEST(DesktopNotifier, AServerThatRestartedIsReachedAgainAndAnAbsentOneIsAnError) {
  for (const auto urgency : {std::optional(NotificationUrgency::Critical), std::optional<NotificationUrgency>()}) {
    MockNotificationServer server;  // a new server process each round
    auto shown = show_desktop_notification(notice(urgency));
    ASSERT_TRUE(shown) << shown.error().chain();
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "hollistern-authenticator");
    EXPECT_EQ(calls[0].icon, "dialog-information");
    EXPECT_EQ(calls[0].summary, "Summary");
    EXPECT_EQ(calls[0].body, "Body");
    EXPECT_EQ(calls[0].expire_timeout, 180000);
    EXPECT_EQ(calls[0].urgency, urgency ? 2 : -1) << "-1: no urgency hint";
  }
  auto absent = show_desktop_notification(notice(std::nullopt));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "Failed to show desktop notification");
}

}  // namespace
}  // namespace hollistern::app
