// The bridge requests that act on the desktop application itself rather than on vault data: the PIN
// unlock typed in the browser, and the two that bring the window forward for the page's password
// generator or its authenticator view. Each answers one reply; none can end the connection.
#pragma once

#include <optional>
#include <string_view>

#include "bridge/messages.h"
#include "core/app_context.h"

namespace hollistern::app::bridge {

inline constexpr std::string_view kInvalidPin = "Invalid PIN";
inline constexpr std::string_view kPinValidationError = "PIN validation error";
inline constexpr std::string_view kPasswordGeneratorShown = "Password generator shown";
inline constexpr std::string_view kAuthenticatorView = "authenticator";
// The answer to a request for a secret or a deletion while the application is locked.
inline constexpr std::string_view kDesktopAppLocked = "Desktop app is locked. Please unlock first.";

// The refusal once the bridge's budget of daemon passwords and TOTP codes is spent.
inline constexpr std::string_view kBridgeBudgetSpent =
    "Too many password and TOTP requests from the browser. Please wait a minute and try again.";

// Spends one unit of the bridge's budget for the daemon's password and TOTP commands (the
// application's own, below the daemon's limits): nothing when it could be spent, else the refusal
// "error" kBridgeBudgetSpent. Call it once before each such command a bridge request asks for.
std::optional<IpcResponse> spend_daemon_budget(const AppContext& app);
// The same refusal when nothing is left, without spending: for a request that may not need the
// daemon after all (a wrong code).
std::optional<IpcResponse> refuse_without_daemon_budget(const AppContext& app);

// Brings the window "main" forward at the corner of the window_position setting: un-minimise, show,
// move to the corner, focus, then always-on-top set and cleared again, which raises the window and
// leaves it without always-on-top whatever the user's setting. Without the window nothing is asked
// and the settings are not read. Each request is handed to the shell and not waited for; one that
// cannot be handed over does not stop the next. Never fails.
void show_window_with_position(const AppContext& app);

// The refusal of a request for a secret or a deletion while the application is locked: the page is
// told "session-locked" and the window brought forward so that the user can unlock; answers "error"
// "Desktop app is locked. Please unlock first.". Never asks the daemon anything.
IpcResponse refuse_while_locked(const AppContext& app);

// The steps that every bringing forward of the window starts with: un-minimise, show and move to the
// corner of the window_position setting. Returns the window for the caller's last steps, or null
// without the window "main" (nothing asked, the settings not read).
MainWindow* restore_at_corner(const AppContext& app);

// The PIN unlock of the application and the daemon through the application's one PIN check, so the
// browser and the page share its lockout: "session_unlocked" with the request's session id for a
// right PIN; "error" "Invalid PIN" for a wrong one (counted); "error" "PIN validation error: {}" when
// the PIN cannot be checked (nothing counted); "error" with the text of a lockout refusal or of a
// failed daemon step (the application then stays locked). Takes the PIN out of `request`, whose copy
// is wiped. Blocks for the check and the daemon exchange: run it on a worker.
IpcResponse unlock_with_pin(const AppContext& app, ipc_message::UnlockWithPin& request);

// Brings the window forward and asks the page for its password generator for the request's site;
// answers "success" "Password generator shown", also without a window or when the event is lost.
IpcResponse show_password_generator(const AppContext& app, const ipc_message::ShowPasswordGenerator& request);

// Tells the page "session-locked" first when the session is locked (the request is not refused),
// brings the window forward, asks the page for its authenticator view and, only with a site, to filter
// it by that site; answers "authenticator_shown". A lost event changes nothing.
IpcResponse show_authenticator(const AppContext& app, const ipc_message::ShowAuthenticator& request);

}  // namespace hollistern::app::bridge
