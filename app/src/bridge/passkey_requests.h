// The bridge's passkey requests. Creation and signing park a request in the passkey request manager,
// tell the page, bring the window forward and wait for the user's decision there; the listing, removal
// and active-credential requests answer at once. None signs its reply.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "bridge/app_requests.h"
#include "bridge/handlers.h"
#include "bridge/messages.h"
#include "core/app_context.h"
#include "hollistern/error.h"

namespace hollistern::app::bridge {

inline constexpr std::string_view kNoResultForApprovedRequest = "No result found for approved request";
inline constexpr std::string_view kInvalidPasskeyResult = "Invalid passkey result";
inline constexpr std::string_view kUnknownUser = "Unknown User";
inline constexpr std::string_view kPasskeyRemoved = "Passkey removed successfully";
inline constexpr std::string_view kFailedToListPasskeys = "Failed to list passkeys";
inline constexpr std::string_view kFailedToGetPasskeysForRp = "Failed to get passkeys for RP";
inline constexpr std::string_view kFailedToRemovePasskey = "Failed to remove passkey";

// The wait for the user's decision: a look at the request every interval, at most twice the request's
// lifetime in seconds, so the wait gives up no sooner than the lifetime after it began.
inline constexpr auto kPasskeyPollInterval = std::chrono::milliseconds(500);
inline constexpr unsigned kPasskeyTimeoutSeconds = 300;
inline constexpr unsigned kPasskeyPollLimit = 2 * kPasskeyTimeoutSeconds;

// What the peer is told when the wait ends without an approval.
struct PasskeyOutcomeTexts {
  std::string_view timed_out;
  std::string_view denied;
  std::string_view expired;
};
inline constexpr PasskeyOutcomeTexts kCreationOutcomes{"Passkey request timed out", "Passkey request denied by user",
                                                       "Passkey request expired"};
inline constexpr PasskeyOutcomeTexts kSigningOutcomes{
    "Authentication request timed out", "Authentication request denied by user", "Authentication request expired"};

using HandlerReply = Result<std::optional<IpcResponse>>;

// Both waiting handlers: while the application is locked they tell the page "session-locked", bring
// the window forward and answer "error" kDesktopAppLocked, making no request. Otherwise they park the
// request, emit "passkey-request" {"request_id"}, bring the window forward with always-on-top left on
// (the page's remove_always_on_top restores the user's setting) and look at the request's status every
// kPasskeyPollInterval, on the bridge's sleeper, at most kPasskeyPollLimit times. Denied and expired
// requests get their outcome texts; a wait that gives up expires the request first, so that a later
// approval is refused, and answers the timed-out text; a peer that goes away ends the wait the same
// way, without a reply. An approved request's result is read strictly: a missing or malformed byte
// member answers "error" "Invalid passkey result: {member}". The manager's lock is taken for each
// single step and never held across a wait; the blocking steps run on the worker pool.

// Answers "passkey_created" from the result's credential_id, public_key and attestation_object.
boost::asio::awaitable<HandlerReply> create_passkey(const HandlerContext& context, ipc_message::CreatePasskey& request);

// Looks up the credential's user in the daemon's list for the relying party first ("Unknown User"
// and an empty handle when the listing fails or lacks it; a poisoned enclave lock ends the
// connection). Answers "passkey_challenge_signed" from the result's signature and authenticator_data,
// its signed_credential_id (else the request's credential) and its signed_user_handle (else the
// handle found in the listing).
boost::asio::awaitable<HandlerReply> sign_passkey_challenge(const HandlerContext& context,
                                                            ipc_message::SignPasskeyChallenge& request);

// The daemon-backed requests: one enclave-client call each under its lock, blocking, so run them on a
// worker. A failed call answers "error" with the handler's phrase before the client's text (once: a text
// that already starts with it is passed on as it is); the daemon's lapsed session also locks the
// application and tells the page; a poisoned enclave lock fails, which ends the connection.
Result<IpcResponse> list_passkeys(const AppContext& app, const ipc_message::ListPasskeys& request);
// The relying party's entries with its active credential, or null.
Result<IpcResponse> get_passkeys_for_rp(const AppContext& app, const ipc_message::GetPasskeysForRp& request);
// Refused like the waiting handlers while the application is locked. A removed passkey is no longer
// the active credential of any relying party.
Result<IpcResponse> remove_passkey(const AppContext& app, const ipc_message::RemovePasskey& request);

// The active-credential table: short steps under the manager's lock. The choice is not checked
// against the stored passkeys; a wrong one only makes the next signing fail.
IpcResponse set_active_passkey_for_rp(const AppContext& app, ipc_message::SetActivePasskeyForRp& request);
IpcResponse get_active_passkey_for_rp(const AppContext& app, const ipc_message::GetActivePasskeyForRp& request);

}  // namespace hollistern::app::bridge
