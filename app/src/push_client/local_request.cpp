// The local approval request: the record, the pending list, the window, the page's event and the
// desktop notification, in that order.
#include "push_client/local_request.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <utility>

#include "core/notify.h"
#include "hollistern/codec.h"
#include "hollistern/json_codec.h"
#include "hollistern/log_records.h"

namespace hollistern::app::push_client {
namespace {

// The push approvals' leveled records, through the common records sink like the bridge's.
constexpr std::string_view kLogTarget = "hollistern_app_lib::push_client";
spdlog::logger& log() { return log_records::logger(kLogTarget); }

std::uint64_t unix_seconds(const Clock& clock) { return clock.unix_millis() / 1000; }

PushRequest make_request(std::string request_id, LocalPushRequest&& asked, const Clock& clock) {
  PushRequest request;
  request.request_id = std::move(request_id);
  request.site = std::move(asked.site);
  request.username = std::move(asked.username);
  request.ip_address = asked.ip_address ? std::move(*asked.ip_address) : std::string(kLocalIpAddress);
  request.location = std::move(asked.location);
  request.user_agent = asked.user_agent ? std::move(*asked.user_agent) : std::string(kLocalUserAgent);
  request.timestamp = unix_seconds(clock);
  // Read once more: a second that turns in between gives an expiry one second later, never earlier.
  request.expires_at = unix_seconds(clock) + kLocalRequestLifetimeSeconds;
  return request;
}

// Forward and on top, so the user sees the request at once; it stays on top until the page restores the
// user's setting.
void bring_window_forward(const AppContext& app) {
  if (!app.events->has_window(kMainWindow)) return;
  MainWindow& window = *app.window;
  window.unminimize();
  window.show();
  window.focus();
  window.set_always_on_top(true);
}

Status tell_the_page(const AppContext& app, const PushRequest& request) {
  auto payload = json::parse(json::to_json(request));
  if (!payload) return fail(std::string(kEmitPushRequestFailed), std::move(payload.error()));
  auto sent = app.events->emit_all(kPushRequestEvent, *payload);
  if (!sent) return fail(fmt::format("{}: {}", kEmitPushRequestFailed, sent.error().message()));
  return {};
}

void notify_user(const PushRequest& request) {
  DesktopNotification notification;
  notification.summary = std::string(kPushNotificationSummary);
  notification.expires_after = kServerChosenExpiry;
  notification.body =
      fmt::format(fmt::runtime(kPushNotificationBody), markup_escaped(request.site), markup_escaped(request.username),
                  markup_escaped(request.location.value_or(std::string(kUnknownLocation))));
  // The page shows the request as well: a notification that cannot be shown is only recorded.
  if (auto shown = show_desktop_notification(notification); !shown) {
    log().warn("Failed to show push approval notification: {}", shown.error().chain());
  }
}

}  // namespace

Result<std::string> trigger_local_push_request(const AppContext& app, LocalPushRequest asked) {
  auto request_id = codec::random_uuid();
  if (!request_id) return request_id;
  const PushRequest request = make_request(std::move(*request_id), std::move(asked), app.push->lock()->clock());
  app.push->lock()->add_local_request(request);
  bring_window_forward(app);
  if (auto told = tell_the_page(app, request); !told) return std::unexpected(std::move(told.error()));
  notify_user(request);
  return request.request_id;
}

}  // namespace hollistern::app::push_client
