// The bridge requests that read site data for the browser: the usernames the daemon knows for a site,
// a site's password rules for one username, the credentials of a single-sign-on account, and the
// public half of the device signing key. Every success reply is signed; error replies never are.
#pragma once

#include <string_view>

#include "bridge/app_requests.h"
#include "bridge/messages.h"
#include "core/app_context.h"
#include "hollistern/error.h"

namespace hollistern::app::bridge {

inline constexpr std::string_view kFailedToGetUsernames = "Failed to get usernames";
inline constexpr std::string_view kFailedToGetSiteMetadata = "Failed to get site metadata";
inline constexpr std::string_view kNoSsoAccountConfigured = "No SSO account configured for {}";
inline constexpr std::string_view kFailedToGenerateSsoPassword = "Failed to generate SSO password";
inline constexpr std::string_view kAppSessionExpired = "App session expired — lock and unlock the app to resume";
inline constexpr std::string_view kFailedToGetSigningKey = "Failed to get signing key";
inline constexpr std::string_view kInvalidSiteName = "Invalid site name";

// Record keys end in "#" and the username's registry id (and "#v" and a version for versioned rules),
// so a site that carries a "#" itself could name another site's records; such a site is refused.
inline constexpr char kRecordKeySeparator = '#';
// Rules versions, newest first; a record of a higher version replaces the lower ones.
inline constexpr unsigned kNewestRulesVersion = 15;
// Bit 4 of a rules record's flags: passwords for the site carry no special characters.
inline constexpr std::uint8_t kNoSpecialCharsFlag = 16;
// Prefix of the record key of a single-sign-on account, followed by the provider's domain.
inline constexpr std::string_view kSsoAccountKeyPrefix = "sso:";

// Common to the handlers below: each makes its daemon commands one at a time, taking the enclave
// client's lock for each and never across two; they block on the daemon and the key store, so run
// them on a worker. A poisoned enclave-client lock is the only error they return, and it ends the
// connection without a reply. A daemon that answers that its own session has lapsed also locks the
// application session and tells the page "session-locked"; the reply is the handler's usual failure.

// "site_usernames" with the daemon's usernames of the site (the site key of `url` when a `url`
// is given, else `site` unchanged), signed over {"usernames"}; "error" "Failed to get usernames: {}"
// when the daemon cannot answer.
Result<IpcResponse> get_site_usernames(const AppContext& app, const ipc_message::GetSiteUsernames& request);

// "site_metadata" with the newest rules version (15 down to 1) stored for the site and the username's
// registry id, or version 0 from the plain record, and bit 4 of that record's flags, signed over
// {"no_special_chars", "version"}. Reads the username registry and registers nothing: a username the
// daemon does not hold, byte for byte, gets version 0 and false without any lookup. A site holding a
// "#" answers "error" "Invalid site name"; a registry that cannot be read, or a lookup that fails
// for any reason but a missing record, "error" "Failed to get site metadata: {}".
Result<IpcResponse> get_site_metadata(const AppContext& app, const ipc_message::GetSiteMetadata& request);

// "sso_credentials" with the first username of the provider's account record and, once the pair's
// session-code gate (session_code_gate for the provider and that username) is open, the password
// derived for the provider's domain with the account's counter, signed over {"password", "username"};
// then, when the request names a different non-empty origin, that origin's association with the
// provider is stored (a failure to store it is ignored). While the application is locked it tells
// the page "session-locked", brings the window forward and answers "error" "Desktop app is locked.
// Please unlock first." without a daemon command. Other failures answer "error": "Invalid site name"
// (a provider holding "#"), "No SSO account configured for {provider}", "App session expired — lock
// and unlock the app to resume" (the daemon's session lapsed), "Failed to generate SSO password: {}"
// (the counter or the password cannot be had; without the counter no password is derived). A closed
// gate answers what a password request for the pair answers, a code shown and "totp_required".
Result<IpcResponse> sso_credentials(const AppContext& app, const ipc_message::SsoCredentialsRequest& request);

// "signing_public_key" with the device key's public half, signed over {"public_key"} (the signature
// empty when signing fails); "error" "Failed to get signing key: {}" when no valid key is stored.
IpcResponse get_signing_public_key(const AppContext& app, const ipc_message::GetSigningPublicKey& request);

}  // namespace hollistern::app::bridge
