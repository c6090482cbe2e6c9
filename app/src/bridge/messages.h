// The messages of the browser bridge as the application sees them: the requests `IpcMessage` that
// the native-messaging host sends (24 kinds, the host sends 18 of them) with their reader, and the
// replies `IpcResponse` (24 kinds) with their writer. Each message is one JSON object tagged by
// "type"; bytes travel as arrays of numbers 0 to 255, never as Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "enclave_client/records.h"
#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_string.h"

namespace hollistern::app::bridge {

// Secrets (the token, the PIN, codes and passwords) travel as plain strings here, as on the daemon's
// channel; whoever holds a message is responsible for not keeping it longer than its exchange.

namespace ipc_message {

struct Auth {
  std::string token;
  HOLLISTERN_JSON_TAGGED(Auth, "auth", token)
};
struct PasswordRequest {
  std::string session_id;
  std::string site;
  std::string username;
  std::optional<std::string> url;
  HOLLISTERN_JSON_TAGGED(PasswordRequest, "password_request", session_id, site, username, url)
};
struct UnlockWithPin {
  std::string session_id;
  std::string pin;
  HOLLISTERN_JSON_TAGGED(UnlockWithPin, "unlock_with_pin", session_id, pin)
};
struct TotpSubmitted {
  std::string session_id;
  std::string totp_code;
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(TotpSubmitted, "totp_submitted", session_id, totp_code, site, username)
};
struct TotpEstablished {
  std::string session_id;
  std::string totp_code;
  std::string site;
  std::string username;
  std::uint64_t expires_in = 0;
  HOLLISTERN_JSON_TAGGED(TotpEstablished, "totp_established", session_id, totp_code, site, username, expires_in)
};
struct ShowPasswordGenerator {
  std::string site;
  HOLLISTERN_JSON_TAGGED(ShowPasswordGenerator, "show_password_generator", site)
};
struct Ping {
  HOLLISTERN_JSON_TAGGED(Ping, "ping")
};
struct GetSiteUsernames {
  std::string site;
  std::optional<std::string> url;
  HOLLISTERN_JSON_TAGGED(GetSiteUsernames, "get_site_usernames", site, url)
};
struct GetSiteMetadata {
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(GetSiteMetadata, "get_site_metadata", site, username)
};
struct TriggerLocalPushRequest {
  std::string site;
  std::string username;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::optional<std::string> location;
  HOLLISTERN_JSON_TAGGED(TriggerLocalPushRequest, "trigger_local_push_request", site, username, ip_address, user_agent,
                         location)
};
struct GetPushApprovalStatus {
  std::string request_id;
  HOLLISTERN_JSON_TAGGED(GetPushApprovalStatus, "get_push_approval_status", request_id)
};
struct GetPushTotpCode {
  std::string request_id;
  HOLLISTERN_JSON_TAGGED(GetPushTotpCode, "get_push_totp_code", request_id)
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
struct SsoCredentialsRequest {
  std::string session_id;
  std::string provider_etld;
  std::optional<std::string> origin_etld;
  HOLLISTERN_JSON_TAGGED(SsoCredentialsRequest, "sso_credentials_request", session_id, provider_etld, origin_etld)
};
// The host writes a null display name when the extension gives none, so the name is optional here:
// as a required text every such registration would fail.
struct CreatePasskey {
  std::string site;
  std::string rp_id;
  Bytes user_id;
  std::string user_name;
  std::optional<std::string> user_display_name;
  Bytes challenge;
  std::optional<std::uint8_t> version;
  HOLLISTERN_JSON_TAGGED(CreatePasskey, "create_passkey", site, rp_id, user_id, user_name, user_display_name, challenge,
                         version)
};
struct SignPasskeyChallenge {
  Bytes credential_id;
  std::string rp_id;
  Bytes client_data_hash;
  HOLLISTERN_JSON_TAGGED(SignPasskeyChallenge, "sign_passkey_challenge", credential_id, rp_id, client_data_hash)
};
struct ListPasskeys {
  HOLLISTERN_JSON_TAGGED(ListPasskeys, "list_passkeys")
};
struct GetPasskeysForRp {
  std::string rp_id;
  HOLLISTERN_JSON_TAGGED(GetPasskeysForRp, "get_passkeys_for_rp", rp_id)
};
struct RemovePasskey {
  Bytes credential_id;
  HOLLISTERN_JSON_TAGGED(RemovePasskey, "remove_passkey", credential_id)
};
struct SetActivePasskeyForRp {
  std::string rp_id;
  Bytes credential_id;
  HOLLISTERN_JSON_TAGGED(SetActivePasskeyForRp, "set_active_passkey_for_rp", rp_id, credential_id)
};
struct GetActivePasskeyForRp {
  std::string rp_id;
  HOLLISTERN_JSON_TAGGED(GetActivePasskeyForRp, "get_active_passkey_for_rp", rp_id)
};
struct ShowAuthenticator {
  std::optional<std::string> site;
  HOLLISTERN_JSON_TAGGED(ShowAuthenticator, "show_authenticator", site)
};
struct GetSigningPublicKey {
  HOLLISTERN_JSON_TAGGED(GetSigningPublicKey, "get_signing_public_key")
};

}  // namespace ipc_message

// In declaration order, which is also the order the unknown-variant error lists the tags in.
using IpcMessage =
    std::variant<ipc_message::Auth, ipc_message::PasswordRequest, ipc_message::UnlockWithPin,
                 ipc_message::TotpSubmitted, ipc_message::TotpEstablished, ipc_message::ShowPasswordGenerator,
                 ipc_message::Ping, ipc_message::GetSiteUsernames, ipc_message::GetSiteMetadata,
                 ipc_message::TriggerLocalPushRequest, ipc_message::GetPushApprovalStatus, ipc_message::GetPushTotpCode,
                 ipc_message::HasTotpConfig, ipc_message::GetTotpCode, ipc_message::SsoCredentialsRequest,
                 ipc_message::CreatePasskey, ipc_message::SignPasskeyChallenge, ipc_message::ListPasskeys,
                 ipc_message::GetPasskeysForRp, ipc_message::RemovePasskey, ipc_message::SetActivePasskeyForRp,
                 ipc_message::GetActivePasskeyForRp, ipc_message::ShowAuthenticator, ipc_message::GetSigningPublicKey>;
static_assert(std::variant_size_v<IpcMessage> == 24, "the bridge has 24 requests");

// Reads the text of one frame (already opened where it was sealed) as one request, or fails with one
// error text and no message:
//   - the JSON reader's syntax texts, "recursion limit exceeded" for a 128th level of nesting, and
//     "trailing characters", each followed by " at line {} column {}";
//   - "invalid type: {found}, expected internally tagged enum IpcMessage" for anything but an object
//     (an array form included), "missing field `type`", "duplicate field `type`", "invalid type:
//     {found}, expected variant identifier" and "unknown variant `{tag}`, expected one of ..." (all 24
//     tags), with the position; the tag is judged as soon as it is read, wherever it stands;
//   - without a position, the fields' errors in text order: "missing field `{}`" (the first in
//     declaration order), "duplicate field `{}`", "invalid type: {found}, expected a string" / "a
//     sequence" / "u8" / "u64", "invalid value: integer `{}`, expected u8" / "u64".
// Unknown members are ignored; an optional field that is absent or null has no value. Pure.
Result<IpcMessage> parse_ipc_message(std::string_view text);

// The longest text a request field may hold, in bytes; exactly the limit is accepted. Every text of
// a request may end up in the daemon, a notification or the page, so none is taken unbounded.
inline constexpr std::size_t kMaxSiteFieldBytes = 2048;  // site names and URLs
inline constexpr std::size_t kMaxUsernameFieldBytes = 512;
inline constexpr std::size_t kMaxShortFieldBytes = 1024;  // every other text
// "Field `{name}` is longer than {limit} bytes".
inline constexpr std::string_view kFieldTooLong = "Field `{}` is longer than {} bytes";

// The byte limit of the request field named `name`.
std::size_t field_limit(std::string_view name);
// Fails with kFieldTooLong for the first text field of `message`, in declaration order, that is
// longer than its limit. Byte arrays are left to the checks of the requests that carry them. Pure.
Status check_field_limits(const IpcMessage& message);

namespace ipc_response {

// The five replies that carry a reply signature leave the member out when there is none; passkey
// objects are written with their keys in ascending byte order.
void write_passkey_objects(json::Writer& w, const std::vector<json::Value>& passkeys);

struct PasswordGenerated {
  std::string session_id;
  std::string password;
  std::string username;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(PasswordGenerated, "password_generated", session_id, password, username,
                         (signature, OmitWhenAbsent))
};
struct SessionLocked {
  std::string session_id;
  std::string message;
  HOLLISTERN_JSON_TAGGED(SessionLocked, "session_locked", session_id, message)
};
struct SessionUnlocked {
  std::string session_id;
  HOLLISTERN_JSON_TAGGED(SessionUnlocked, "session_unlocked", session_id)
};
struct TotpRequired {
  std::string session_id;
  std::string message;
  std::optional<std::uint64_t> time_since_last;
  HOLLISTERN_JSON_TAGGED(TotpRequired, "totp_required", session_id, message, time_since_last)
};
struct NotificationShown {
  std::string session_id;
  std::string password;
  std::string username;
  HOLLISTERN_JSON_TAGGED(NotificationShown, "notification_shown", session_id, password, username)
};
struct Pong {
  bool session_locked = false;
  std::optional<std::uint64_t> time_until_lock;
  HOLLISTERN_JSON_TAGGED(Pong, "pong", session_locked, time_until_lock)
};
struct Success {
  std::string message;
  HOLLISTERN_JSON_TAGGED(Success, "success", message)
};
struct Error {
  std::string message;
  HOLLISTERN_JSON_TAGGED(Error, "error", message)
};
struct SiteUsernames {
  std::vector<std::string> usernames;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(SiteUsernames, "site_usernames", usernames, (signature, OmitWhenAbsent))
};
struct SiteMetadata {
  std::uint8_t version = 0;
  bool no_special_chars = false;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(SiteMetadata, "site_metadata", version, no_special_chars, (signature, OmitWhenAbsent))
};
struct PushRequestCreated {
  std::string request_id;
  HOLLISTERN_JSON_TAGGED(PushRequestCreated, "push_request_created", request_id)
};
struct PushApprovalStatus {
  std::string status;
  HOLLISTERN_JSON_TAGGED(PushApprovalStatus, "push_approval_status", status)
};
struct PushTotpCode {
  std::string code;
  HOLLISTERN_JSON_TAGGED(PushTotpCode, "push_totp_code", code)
};
struct TotpConfigStatus {
  bool has_config = false;
  HOLLISTERN_JSON_TAGGED(TotpConfigStatus, "totp_config_status", has_config)
};
struct TotpCode {
  std::string code;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(TotpCode, "totp_code", code, (signature, OmitWhenAbsent))
};
struct SsoCredentials {
  std::string username;
  std::string password;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(SsoCredentials, "sso_credentials", username, password, (signature, OmitWhenAbsent))
};
struct PasskeyCreated {
  Bytes credential_id;
  Bytes public_key;
  Bytes attestation_object;
  HOLLISTERN_JSON_TAGGED(PasskeyCreated, "passkey_created", credential_id, public_key, attestation_object)
};
// `signature` here is the WebAuthn assertion signature, bytes like the other fields; no reply signature.
struct PasskeyChallengeSigned {
  Bytes credential_id;
  Bytes authenticator_data;
  Bytes signature;
  Bytes user_handle;
  HOLLISTERN_JSON_TAGGED(PasskeyChallengeSigned, "passkey_challenge_signed", credential_id, authenticator_data,
                         signature, user_handle)
};
// The enclave's listing objects, passed on unchanged but for their key order.
struct Passkeys {
  std::vector<json::Value> passkeys;
  HOLLISTERN_JSON_TAGGED(Passkeys, "passkeys", (passkeys, Required, &write_passkey_objects))
};
struct PasskeysForRp {
  std::vector<json::Value> passkeys;
  std::optional<Bytes> active_credential_id;
  HOLLISTERN_JSON_TAGGED(PasskeysForRp, "passkeys_for_rp", (passkeys, Required, &write_passkey_objects),
                         active_credential_id)
};
struct ActivePasskeySet {
  HOLLISTERN_JSON_TAGGED(ActivePasskeySet, "active_passkey_set")
};
struct ActivePasskey {
  std::optional<Bytes> credential_id;
  HOLLISTERN_JSON_TAGGED(ActivePasskey, "active_passkey", credential_id)
};
struct AuthenticatorShown {
  HOLLISTERN_JSON_TAGGED(AuthenticatorShown, "authenticator_shown")
};
// `signature` is always written: the empty text when none could be made.
struct SigningPublicKey {
  std::string public_key;
  std::string signature;
  HOLLISTERN_JSON_TAGGED(SigningPublicKey, "signing_public_key", public_key, signature)
};

}  // namespace ipc_response

using IpcResponse =
    std::variant<ipc_response::PasswordGenerated, ipc_response::SessionLocked, ipc_response::SessionUnlocked,
                 ipc_response::TotpRequired, ipc_response::NotificationShown, ipc_response::Pong, ipc_response::Success,
                 ipc_response::Error, ipc_response::SiteUsernames, ipc_response::SiteMetadata,
                 ipc_response::PushRequestCreated, ipc_response::PushApprovalStatus, ipc_response::PushTotpCode,
                 ipc_response::TotpConfigStatus, ipc_response::TotpCode, ipc_response::SsoCredentials,
                 ipc_response::PasskeyCreated, ipc_response::PasskeyChallengeSigned, ipc_response::Passkeys,
                 ipc_response::PasskeysForRp, ipc_response::ActivePasskeySet, ipc_response::ActivePasskey,
                 ipc_response::AuthenticatorShown, ipc_response::SigningPublicKey>;
static_assert(std::variant_size_v<IpcResponse> == 24, "the bridge has 24 replies");

// The reply's compact JSON text, ready to be sealed: "type" first, then the fields in declaration
// order; an absent reply signature is left out, every other absent optional written as null; passkey
// objects with their keys in ascending byte order. Written in secret memory: a reply may carry a
// password or a code. Never fails.
SecretString write_ipc_response(const IpcResponse& response);

}  // namespace hollistern::app::bridge
