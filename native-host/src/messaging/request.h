// The browser extension's requests: 34 actions, each one JSON object whose "action" names it and
// whose other keys carry its fields (or an array of the action and the fields in order). The
// variant order is the handler's dispatch order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"

namespace hollistern::host {

// The fields whose values are credentials or secret codes: no diagnostic ever shows them, at any
// depth of a received text. `config` holds the book credential.
inline constexpr std::array<std::string_view, 7> kSecretFields{"isbn",      "page1",         "page2", "pin",
                                                               "totp_code", "session_token", "config"};

namespace request {

// Each action declares its "action" name as its tag (HOLLISTERN_JSON_TAGGED) beside its variant name
// and its fields, each settled by its type: an optional field may be left out of an object and must
// still stand in the array form, except those declared Default, which a short array may leave out.

// --- Extension data (answered from the key store) ---
struct StoreConfig {
  json::Value config;
  HOLLISTERN_JSON_TAGGED(StoreConfig, "store_config", config)
};
struct RetrieveConfig {
  HOLLISTERN_JSON_TAGGED(RetrieveConfig, "retrieve_config")
};
struct DeleteConfig {
  HOLLISTERN_JSON_TAGGED(DeleteConfig, "delete_config")
};
struct StoreSites {
  std::string data;  // standard Base64
  HOLLISTERN_JSON_TAGGED(StoreSites, "store_sites", data)
};
struct RetrieveSites {
  HOLLISTERN_JSON_TAGGED(RetrieveSites, "retrieve_sites")
};
struct DeleteSites {
  HOLLISTERN_JSON_TAGGED(DeleteSites, "delete_sites")
};

// --- Sync bookkeeping ---
struct StoreSyncTracker {
  json::Value tracker;
  HOLLISTERN_JSON_TAGGED(StoreSyncTracker, "store_sync_tracker", tracker)
};
struct RetrieveSyncTracker {
  HOLLISTERN_JSON_TAGGED(RetrieveSyncTracker, "retrieve_sync_tracker")
};
struct GetSyncMetadata {
  HOLLISTERN_JSON_TAGGED(GetSyncMetadata, "get_sync_metadata")
};
struct MarkConfigDirty {
  HOLLISTERN_JSON_TAGGED(MarkConfigDirty, "mark_config_dirty")
};
struct MarkSiteDirty {
  std::uint64_t index = 0;
  HOLLISTERN_JSON_TAGGED(MarkSiteDirty, "mark_site_dirty", index)
};
struct MarkSiteDeleted {
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(MarkSiteDeleted, "mark_site_deleted", site, username)
};
struct ClearSyncFlags {
  HOLLISTERN_JSON_TAGGED(ClearSyncFlags, "clear_sync_flags")
};
struct PurgeAll {
  HOLLISTERN_JSON_TAGGED(PurgeAll, "purge_all")
};

// --- Browser sessions ---
struct EstablishSession {
  std::string isbn;
  std::uint16_t page1 = 0;
  std::uint16_t page2 = 0;
  std::optional<std::string> site;
  std::optional<std::string> username;
  HOLLISTERN_JSON_TAGGED(EstablishSession, "establish_session", isbn, page1, page2, (site, Default),
                         (username, Default))
};
struct ValidateSession {
  std::string session_id;
  std::string totp_code;
  HOLLISTERN_JSON_TAGGED(ValidateSession, "validate_session", session_id, totp_code)
};
struct GetSession {
  std::string session_id;
  std::string session_token;
  HOLLISTERN_JSON_TAGGED(GetSession, "get_session", session_id, session_token)
};
struct RemoveSession {
  std::string session_id;
  HOLLISTERN_JSON_TAGGED(RemoveSession, "remove_session", session_id)
};

// --- Forwarded to the desktop application ---
struct GeneratePasswordIpc {
  std::string site;
  std::string username;
  std::optional<std::uint32_t> length;  // read, never sent on
  std::optional<std::string> url;
  HOLLISTERN_JSON_TAGGED(GeneratePasswordIpc, "generate_password_ipc", site, username, (length, Default),
                         (url, Default))
};
struct UnlockSession {
  std::string pin;
  HOLLISTERN_JSON_TAGGED(UnlockSession, "unlock_session", pin)
};
struct SubmitTotp {
  std::string totp_code;
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(SubmitTotp, "submit_totp", totp_code, site, username)
};
struct GetSiteUsernamesIpc {
  std::string site;
  std::optional<std::string> url;
  HOLLISTERN_JSON_TAGGED(GetSiteUsernamesIpc, "get_site_usernames_ipc", site, (url, Default))
};
struct GetSiteMetadataIpc {
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(GetSiteMetadataIpc, "get_site_metadata_ipc", site, username)
};
struct HasTotpConfig {
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(HasTotpConfig, "has_totp_config", site, username)
};
struct GetTotpCode {
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(GetTotpCode, "get_totp_code", site, username)
};
struct GetSsoCredentials {
  std::string provider;
  std::optional<std::string> origin;
  HOLLISTERN_JSON_TAGGED(GetSsoCredentials, "get_sso_credentials", provider, (origin, Default))
};
// Answered by the host itself.
struct TriggerLocalPushRequest {
  std::string site;
  std::string username;
  std::string ip_address;
  std::string user_agent;
  std::optional<std::string> location;  // read, never used
  HOLLISTERN_JSON_TAGGED(TriggerLocalPushRequest, "trigger_local_push_request", site, username, ip_address, user_agent,
                         location)
};
struct CreatePasskey {
  std::string site;
  std::string rp_id;
  std::string user_id;  // standard Base64
  std::string user_name;
  std::optional<std::string> user_display_name;
  std::string challenge;  // standard Base64
  std::uint8_t version = 0;
  HOLLISTERN_JSON_TAGGED(CreatePasskey, "create_passkey", site, rp_id, user_id, user_name, user_display_name, challenge,
                         version)
};
struct SignPasskeyChallenge {
  std::string site;
  std::string rp_id;
  std::string client_data_hash;  // standard Base64
  std::optional<std::string> credential_id;  // standard Base64
  HOLLISTERN_JSON_TAGGED(SignPasskeyChallenge, "sign_passkey_challenge", site, rp_id, client_data_hash, credential_id)
};
struct GetPasskeysForRp {
  std::string rp_id;
  HOLLISTERN_JSON_TAGGED(GetPasskeysForRp, "get_passkeys_for_rp", rp_id)
};
struct GetActivePasskeyForRp {
  std::string rp_id;
  HOLLISTERN_JSON_TAGGED(GetActivePasskeyForRp, "get_active_passkey_for_rp", rp_id)
};
struct SetActivePasskeyForRp {
  std::string rp_id;
  std::string credential_id;  // standard Base64
  HOLLISTERN_JSON_TAGGED(SetActivePasskeyForRp, "set_active_passkey_for_rp", rp_id, credential_id)
};
struct ShowAuthenticator {
  std::optional<std::string> site;
  HOLLISTERN_JSON_TAGGED(ShowAuthenticator, "show_authenticator", (site, Default))
};
struct GetSigningPublicKey {
  HOLLISTERN_JSON_TAGGED(GetSigningPublicKey, "get_signing_public_key")
};

}  // namespace request

using Request =
    std::variant<request::StoreConfig, request::RetrieveConfig, request::DeleteConfig, request::StoreSites,
                 request::RetrieveSites, request::DeleteSites, request::StoreSyncTracker, request::RetrieveSyncTracker,
                 request::GetSyncMetadata, request::MarkConfigDirty, request::MarkSiteDirty, request::MarkSiteDeleted,
                 request::ClearSyncFlags, request::PurgeAll, request::EstablishSession, request::ValidateSession,
                 request::GetSession, request::RemoveSession, request::GeneratePasswordIpc, request::UnlockSession,
                 request::SubmitTotp, request::GetSiteUsernamesIpc, request::GetSiteMetadataIpc, request::HasTotpConfig,
                 request::GetTotpCode, request::GetSsoCredentials, request::TriggerLocalPushRequest,
                 request::CreatePasskey, request::SignPasskeyChallenge, request::GetPasskeysForRp,
                 request::GetActivePasskeyForRp, request::SetActivePasskeyForRp, request::ShowAuthenticator,
                 request::GetSigningPublicKey>;
static_assert(std::variant_size_v<Request> == 34, "the extension has 34 actions");

// The action names in variant order, as the unknown-action error lists them.
inline constexpr auto& kActionNames = json::VariantTable<Request>::names;

// Reads one message body as a Request: one JSON value and nothing after it but blanks, at most 127
// levels deep. Errors of the text (syntax, depth, the action, the kind of the whole) end with
// " at line {} column {}"; errors of the fields carry no position.
Result<Request> read_request_json(std::string_view body);

// The one-line rendering of a request for the log: "RetrieveConfig", or
// "GetSession { session_id: \"abc\", session_token: <redacted> }" with every secret field masked.
std::string fmt_request(const Request& request);

// "{...}" of a received body with the value of every secret field hidden at any depth, and at the
// secret positions of the action in the array form; "({n} bytes, not JSON)" for a body that does not
// read as JSON.
std::string render_received_json(std::string_view body);

// The reader's error `message` for `body` with every secret value of the body, as the reader
// describes values, replaced by the mask: a secret sent with the wrong type is named in
// "invalid type: {found}, expected ..." otherwise.
std::string masked_read_error(std::string_view body, std::string message);

}  // namespace hollistern::host
