// The bridge requests that release a site password to the browser: "password_request" with the
// session code gate in front of it, "totp_submitted" that answers the gate with the code the user
// read on the desktop, and "totp_established" that shows the code of a browser session the host
// has opened. Each answers one reply; only a poisoned enclave lock met before the gate ends the
// connection instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/messages.h"
#include "core/app_context.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::bridge {

inline constexpr std::string_view kPasswordRequestLocked = "Desktop app is locked. Please enter PIN.";
inline constexpr std::string_view kTotpSubmittedLocked = "Session locked. Please unlock first.";
inline constexpr std::string_view kTotpEstablishedLocked = "Desktop app is locked. Please unlock to continue.";
inline constexpr std::string_view kTotpRequiredMessage = "TOTP code required for authentication.";
inline constexpr std::string_view kInvalidTotpCode = "Invalid or expired TOTP code. Please try again.";
// The session-code guard's refusals: the pair pauses after wrong codes, or codes were asked for too
// often. Neither shows anything on the desktop.
inline constexpr std::string_view kSessionCodesPaused =
    "Too many wrong TOTP codes for this site. Please wait before trying again.";
inline constexpr std::string_view kTooManySessionCodes =
    "Too many TOTP code requests. Please wait a minute before trying again.";
// The answer to a browser session's code that is no six-digit code.
inline constexpr std::string_view kNotASessionCode = "Invalid TOTP code: expected six digits";
// Followed by ": " and the cause.
inline constexpr std::string_view kFailedToGeneratePassword = "Failed to generate password";
// The desktop notification of a session code: "Session TOTP Code: 123 456", "Site: {} | User: {}".
inline constexpr std::string_view kSessionCodeSummary = "Session TOTP Code";

// A password as the daemon derived it, with the username it was derived for.
struct SitePassword {
  SecretBuffer password;
  std::string username;
};

// The site's password for `username` at its current counter: the counter read and the derivation
// run under one hold of the enclave client's lock, so a rotation by another caller cannot come
// between them and leave the browser a password of the old counter. Fails with the lock's or the
// enclave client's text (the daemon's own message, "SESSION_LOCKED", "Unexpected response from
// enclave", a connection or handshake text); "SESSION_LOCKED" also locks the application session and
// tells the page "session-locked". Blocks for two daemon exchanges: run it on a worker.
Result<SitePassword> generate_password_for_site(const AppContext& app, std::string_view site,
                                                std::string_view username);

// The session-code gate in front of the pair's password: nothing when it is open (the site has a
// TOTP configuration of its own in the daemon, or the frequency mode needs no code now); otherwise
// the reply that asks for a code, "totp_required" after a fresh code was shown, or "error" with the
// guard's refusal (kSessionCodesPaused, kTooManySessionCodes) and nothing shown. Fails only when the
// enclave lock is poisoned. Blocks on the daemon and the notification server: run it on a worker.
Result<std::optional<IpcResponse>> session_code_gate(const AppContext& app, const std::string& session_id,
                                                     const std::string& site, const std::string& username);

// "password_request": refused while the application is locked ("session-locked" to the page, the
// window brought forward, "session_locked"); otherwise the site key is the common site key of `url`
// when one is given, else `site` as sent. A site with a TOTP configuration of its own in the
// daemon, or a gate that needs no code by the frequency mode, gets "password_generated" signed over
// {"status", "password", "username"}; else the gate's reply (session_code_gate). Fails, ending the connection, only
// when the enclave lock is poisoned before the gate. Blocks on the daemon, the notification server and the key store:
// run it on a worker.
Result<IpcResponse> password_request(const AppContext& app, const ipc_message::PasswordRequest& request);

// "totp_submitted": while unlocked, the pair's pending code (`site` as sent) is checked byte for
// byte and consumed, unless the pair pauses after wrong codes ("error" with kSessionCodesPaused); a
// wrong code counts against the pair; a good code counts as accepted and restarts the auto-lock countdown, then
// "password_generated" is signed over {"password", "username"} and the page is told
// "session-logged". Refusals: "session_locked", "error" with kInvalidTotpCode or with
// kFailedToGeneratePassword and the cause. Wipes the request's code. Run it on a worker.
IpcResponse totp_submitted(const AppContext& app, ipc_message::TotpSubmitted& request);

// The six digits of a code given as six digits, or as three, one blank and three; nothing for any
// other text.
std::optional<std::string> session_code_digits(std::string_view text);

// "totp_established": while unlocked, and only for a code of six digits (session_code_digits; else
// "error" kNotASessionCode, nothing shown), shows the host's code of a browser session as a session code
// is shown (desktop notification and "totp-display") and answers "notification_shown" with an empty
// password, and restarts the auto-lock countdown. It is no proof that the user saw anything: it
// records no accepted code, derives no password and tells the page nothing else. Locked:
// "session_locked". Run it on a worker.
IpcResponse totp_established(const AppContext& app, const ipc_message::TotpEstablished& request);

}  // namespace hollistern::app::bridge
