// The bridge's unlock and window requests: glue between the bridge's messages, the application's
// one PIN unlock, the window "main" and the page's events.
#include "bridge/app_requests.h"

#include <fmt/format.h>

#include "hollistern/secret_buffer.h"
#include "session/session_manager.h"
#include "vault/pin_unlock.h"

namespace hollistern::app::bridge {
namespace {

// Answers requests about the application itself, turning each failure into an "error" reply
// instead of passing it up to the connection. The window requests go through
// show_window_with_position, which builds on restore_at_corner, and reach the page through emit,
// whose result is dropped. The two budget functions return a value only to refuse, so a caller
// goes on when the optional is empty.
ipc_response::Error error_reply(std::string message) { return ipc_response::Error{std::move(message)}; }

// A lost event never changes a reply: the page learns the state again on its next look.
void emit(const AppContext& app, const PageEvent& event, const json::Value& payload) {
  (void)app.events->emit_all(event, payload);
}

// For "example.com" this gives {"site": "example.com"}; the generator and the filter event both
// carry this shape.
json::Value site_payload(const std::string& site) { return json::Value::object({{"site", json::Value::string(site)}}); }

}  // namespace

std::optional<IpcResponse> spend_daemon_budget(const AppContext& app) {
  if (app.bridge_daemon_budget->spend(app.session->clock().now())) return std::nullopt;
  return IpcResponse(error_reply(std::string(kBridgeBudgetSpent)));
}

std::optional<IpcResponse> refuse_without_daemon_budget(const AppContext& app) {
  // Nothing is reserved here: another request may take the last unit meanwhile, so the caller must
  // still heed the result of spend_daemon_budget.
  if (app.bridge_daemon_budget->available(app.session->clock().now())) return std::nullopt;
  return IpcResponse(error_reply(std::string(kBridgeBudgetSpent)));
}

MainWindow* restore_at_corner(const AppContext& app) {
  // Has to come first, because app.window is dereferenced below without a check of its own.
  if (!main_window_exists(app)) return nullptr;
  const WindowPosition corner = app.session->get_settings().window_position;
  MainWindow& window = *app.window;
  window.unminimize();
  window.show();
  window.move_to_corner(corner);
  return &window;
}

void show_window_with_position(const AppContext& app) {
  MainWindow* window = restore_at_corner(app);
  if (window == nullptr) return;
  window->focus();
  // Set and cleared again: the window is raised above the others and left as an ordinary window.
  window->set_always_on_top(true);
  window->set_always_on_top(false);
}

IpcResponse refuse_while_locked(const AppContext& app) {
  emit(app, kSessionLockedEvent, json::Value::null());
  show_window_with_position(app);
  return error_reply(std::string(kDesktopAppLocked));
}

IpcResponse unlock_with_pin(const AppContext& app, ipc_message::UnlockWithPin& request) {
  const SecretBuffer pin = SecretBuffer::from_text(request.pin);
  // Only after the copy above, and before the check, so that every return below leaves the
  // request's PIN wiped. The string keeps its length but no longer holds the PIN.
  secure_wipe(request.pin.data(), request.pin.size());
  auto unlocked = vault::unlock_with_pin(app, pin);
  if (!unlocked) {
    // Only a PinError gets the prefix: a cause "x" becomes "PIN validation error: x", while other
    // errors keep their own text.
    if (unlocked.error().is(ErrorKind::PinError)) {
      return error_reply(fmt::format("{}: {}", kPinValidationError, unlocked.error().message()));
    }
    return error_reply(unlocked.error().message());
  }
  // The check itself ran here, and false means that the PIN did not match.
  if (!*unlocked) return error_reply(std::string(kInvalidPin));
  return ipc_response::SessionUnlocked{request.session_id};
}

IpcResponse show_password_generator(const AppContext& app, const ipc_message::ShowPasswordGenerator& request) {
  show_window_with_position(app);
  emit(app, kShowPasswordGeneratorEvent, site_payload(request.site));
  return ipc_response::Success{std::string(kPasswordGeneratorShown)};
}

IpcResponse show_authenticator(const AppContext& app, const ipc_message::ShowAuthenticator& request) {
  if (!app.session->is_unlocked()) emit(app, kSessionLockedEvent, json::Value::null());
  show_window_with_position(app);
  emit(app, kNavigateToViewEvent, json::Value::string(std::string(kAuthenticatorView)));
  // Sent after the navigation; without a site no event goes out, so a filter set earlier is not
  // cleared from here.
  if (request.site) emit(app, kFilterTotpSiteEvent, site_payload(*request.site));
  return ipc_response::AuthenticatorShown{};
}

}  // namespace hollistern::app::bridge
