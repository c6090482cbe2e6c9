// Tray items, second launch and bringing the window forward.
#include "shell/window_actions.h"

#include <array>
#include <utility>

#include "bridge/bridge_files.h"
#include "hollistern/log.h"
#include "session/session_manager.h"

namespace hollistern::app::shell {
namespace {

const Logger kLog("[Hollistern] ");

// Emits `event` when "main" exists; a failure is dropped like every window operation here.
void emit_if_window(const AppContext& app, const PageEvent& event, const json::Value& payload) {
  if (main_window_exists(app)) (void)app.events->emit_all(event, payload);
}

// The items that open a view: after clearing the panels and showing the window, the page is told
// which view (the item's id for the four of "navigate-to-view", else an event of its own).
struct ViewItem {
  std::string_view id;
  PageEvent event;
  bool id_as_payload;
};
constexpr std::array<ViewItem, 8> kViewItems{{
    {"totp", kNavigateToViewEvent, true},
    {"password", kNavigateToViewEvent, true},
    {"authenticator", kNavigateToViewEvent, true},
    {"settings", kNavigateToViewEvent, true},
    {"push_approvals", kShowPushApprovalsEvent, false},
    {"virtual_key", kShowPasskeyApprovalsEvent, false},
    {"passkey_manager", kShowPasskeyManagerEvent, false},
    {"setup_wizard", kShowSetupWizardEvent, false},
}};

void toggle_window(const AppContext& app) {
  if (!main_window_exists(app)) return;
  auto visible = app.window->is_visible();
  if (visible && *visible) {
    app.window->hide();
    return;
  }
  emit_clear_panels(app);
  app.window->set_skip_taskbar(false);
  show_window_with_position(app);
}

}  // namespace

void show_window_with_position(const AppContext& app) {
  if (!main_window_exists(app)) return;
  const SessionSettings settings = app.session->get_settings();
  app.window->unminimize();
  app.window->show();
  app.window->move_to_corner(settings.window_position);
  app.window->focus();
  app.window->set_always_on_top(settings.always_on_top);
}

void emit_clear_panels(const AppContext& app) { emit_if_window(app, kClearPanelsEvent, json::Value::null()); }

void on_tray_menu_event(const AppContext& app, std::string_view item_id, const std::function<void()>& quit) {
  if (item_id == "show") {
    toggle_window(app);
    return;
  }
  if (item_id == "lock") {
    emit_clear_panels(app);
    app.session->lock();
    show_window_with_position(app);
    emit_if_window(app, kSessionLockedEvent, json::Value::null());
    return;
  }
  if (item_id == "quit") {
    quit();
    return;
  }
  for (const auto& item : kViewItems) {
    if (item.id != item_id) continue;
    emit_clear_panels(app);
    show_window_with_position(app);
    emit_if_window(app, item.event,
                   item.id_as_payload ? json::Value::string(std::string(item.id)) : json::Value::null());
    return;
  }
}

void on_second_instance(const AppContext& app, const SecretBuffer& token) {
  if (auto written = bridge::write_token_file(token); !written) kLog.write(written.error().message());
  if (!main_window_exists(app)) return;
  app.window->unminimize();
  app.window->show();
  app.window->focus();
}

}  // namespace hollistern::app::shell
