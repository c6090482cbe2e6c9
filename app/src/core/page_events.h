// The events the application sends its page, each with its payload: the application's half of the
// page's contract (the page's half is the command table). Every emitter names its event from this
// list, and app_page_contract_test holds the list against the page's listeners both ways.
#pragma once

#include <array>
#include <string_view>

namespace hollistern::app {

// Whether the page subscribes to an event. One it does not hear is still sent; the contract test
// keeps this mark true in both directions.
enum class PageHears : bool { No, Yes };

// One event: its name on the wire, the JSON of its payload, and whether the page listens for it.
struct PageEvent {
  std::string_view name;
  std::string_view payload;
  PageHears heard = PageHears::Yes;
};

// ---- The start and the quarantine ---------------------------------------------------------------

// The start sequence has ended, on whichever path.
inline constexpr PageEvent kEnclaveReadyEvent{"enclave-ready", "null"};
// The daemon executable failed its integrity check; sent to the window "main" only.
inline constexpr PageEvent kSecurityQuarantineEvent{
    "security-quarantine",
    R"({"reason": "binary_integrity_failure", "message": string, "steps": [{"priority": 1..5, "title": string, "detail": string}], "tools": {"linux": [string], "windows": [string]}})"};

// ---- The session ----------------------------------------------------------------------------------

// The application session is locked (by the user, the inactivity timer, a lock trigger or the daemon).
inline constexpr PageEvent kSessionLockedEvent{"session-locked", "null"};
// A session code was issued or received for a pair, to be shown in the page too.
inline constexpr PageEvent kTotpDisplayEvent{"totp-display",
                                             R"({"site": string, "totp_code": "123 456", "username": string})"};
// The browser's code for a session was accepted and its password handed out.
inline constexpr PageEvent kSessionLoggedEvent{
    "session-logged", R"({"session_id": string, "site": string, "username": string})", PageHears::No};

// ---- The window and its views ---------------------------------------------------------------------

// The window got the keyboard focus.
inline constexpr PageEvent kWindowFocusEvent{"window-focus", "null"};
// Close every open panel and dialog before the window is shown for something else.
inline constexpr PageEvent kClearPanelsEvent{"clear-panels", "null"};
// Show one of the page's views.
inline constexpr PageEvent kNavigateToViewEvent{"navigate-to-view",
                                                R"("totp" | "password" | "authenticator" | "settings")"};
// Filter the authenticator view by the browser's site.
inline constexpr PageEvent kFilterTotpSiteEvent{"filter-totp-site", R"({"site": string})", PageHears::No};
// Open the password generator for a site (empty for none).
inline constexpr PageEvent kShowPasswordGeneratorEvent{"show-password-generator", R"({"site": string})"};
// The tray's items that open a dialog.
inline constexpr PageEvent kShowPushApprovalsEvent{"show-push-approvals", "null"};
inline constexpr PageEvent kShowPasskeyApprovalsEvent{"show-passkey-approvals", "null"};
inline constexpr PageEvent kShowPasskeyManagerEvent{"show-passkey-manager", "null"};
inline constexpr PageEvent kShowSetupWizardEvent{"show-setup-wizard", "null"};

// ---- Requests that wait for the user --------------------------------------------------------------

// A passkey request was parked for the user's decision.
inline constexpr PageEvent kPasskeyRequestEvent{"passkey-request", R"({"request_id": string})"};
// A push approval request arrived.
inline constexpr PageEvent kPushRequestEvent{
    "push-request",
    R"({"request_id", "site", "username", "ip_address": string, "location": string | null, "user_agent", "challenge": string, "timestamp", "expires_at": Unix seconds})"};

// ---- Settings -------------------------------------------------------------------------------------

// The window's background changed: true for opaque.
inline constexpr PageEvent kBackgroundModeChangedEvent{"background-mode-changed", "boolean"};
// The settings were saved; the payload carries the two autofill switches.
inline constexpr PageEvent kSettingsUpdatedEvent{
    "settings-updated", R"({"totp_autofill_enabled": boolean, "totp_autosubmit_enabled": boolean})"};

// Every event above.
inline constexpr std::array kPageEvents{
    kEnclaveReadyEvent,          kSecurityQuarantineEvent,    kSessionLockedEvent,     kTotpDisplayEvent,
    kSessionLoggedEvent,         kWindowFocusEvent,           kClearPanelsEvent,       kNavigateToViewEvent,
    kFilterTotpSiteEvent,        kShowPasswordGeneratorEvent, kShowPushApprovalsEvent, kShowPasskeyApprovalsEvent,
    kShowPasskeyManagerEvent,    kShowSetupWizardEvent,       kPasskeyRequestEvent,    kPushRequestEvent,
    kBackgroundModeChangedEvent, kSettingsUpdatedEvent,
};

}  // namespace hollistern::app
