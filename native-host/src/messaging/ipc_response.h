// The host's own copy of the bridge's reply type: the 19 replies that answer what the host sends (the
// application has five more, which the host never asks for and refuses to read), the reader every
// reply from the application goes through, and the debug text of a reply for the diagnostic log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"

namespace hollistern::host {

using Bytes = std::vector<std::uint8_t>;

// Passwords and codes travel as plain strings here, as on the daemon's channel; whoever holds a reply
// is responsible for not keeping it longer than its exchange.
namespace ipc_response {

// Reads only the session id: the application also sends the password and username, which the host
// ignores.
struct NotificationShown {
  std::string session_id;
  HOLLISTERN_JSON_TAGGED(NotificationShown, "notification_shown", session_id)
};
// `session_locked` is required: the application always writes it.
struct Pong {
  bool session_locked = false;
  std::optional<std::uint64_t> time_until_lock;
  HOLLISTERN_JSON_TAGGED(Pong, "pong", session_locked, time_until_lock)
};
struct Error {
  std::string message;
  HOLLISTERN_JSON_TAGGED(Error, "error", message)
};
struct PasswordGenerated {
  std::string session_id;
  std::string password;
  std::string username;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(PasswordGenerated, "password_generated", session_id, password, username, signature)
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
struct SiteUsernames {
  std::vector<std::string> usernames;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(SiteUsernames, "site_usernames", usernames, signature)
};
struct SiteMetadata {
  std::uint8_t version = 0;
  bool no_special_chars = false;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(SiteMetadata, "site_metadata", version, no_special_chars, signature)
};
struct TotpConfigStatus {
  bool has_config = false;
  HOLLISTERN_JSON_TAGGED(TotpConfigStatus, "totp_config_status", has_config)
};
struct TotpCode {
  std::string code;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(TotpCode, "totp_code", code, signature)
};
struct SsoCredentials {
  std::string username;
  std::string password;
  std::optional<std::string> signature;
  HOLLISTERN_JSON_TAGGED(SsoCredentials, "sso_credentials", username, password, signature)
};
struct PasskeyCreated {
  Bytes credential_id;
  Bytes public_key;
  Bytes attestation_object;
  HOLLISTERN_JSON_TAGGED(PasskeyCreated, "passkey_created", credential_id, public_key, attestation_object)
};
struct PasskeyChallengeSigned {
  Bytes credential_id;
  Bytes authenticator_data;
  Bytes signature;
  Bytes user_handle;
  HOLLISTERN_JSON_TAGGED(PasskeyChallengeSigned, "passkey_challenge_signed", credential_id, authenticator_data,
                         signature, user_handle)
};
// The passkey objects are kept as they came, unchecked.
struct PasskeysForRp {
  std::vector<json::Value> passkeys;
  std::optional<Bytes> active_credential_id;
  HOLLISTERN_JSON_TAGGED(PasskeysForRp, "passkeys_for_rp", passkeys, active_credential_id)
};
struct ActivePasskey {
  std::optional<Bytes> credential_id;
  HOLLISTERN_JSON_TAGGED(ActivePasskey, "active_passkey", credential_id)
};
struct ActivePasskeySet {
  HOLLISTERN_JSON_TAGGED(ActivePasskeySet, "active_passkey_set")
};
struct AuthenticatorShown {
  HOLLISTERN_JSON_TAGGED(AuthenticatorShown, "authenticator_shown")
};
struct SigningPublicKey {
  std::string public_key;
  std::string signature;
  HOLLISTERN_JSON_TAGGED(SigningPublicKey, "signing_public_key", public_key, signature)
};

}  // namespace ipc_response

// In variant order, which is also the order of the tag list in the unknown-variant error.
using IpcResponse =
    std::variant<ipc_response::NotificationShown, ipc_response::Pong, ipc_response::Error,
                 ipc_response::PasswordGenerated, ipc_response::SessionLocked, ipc_response::SessionUnlocked,
                 ipc_response::TotpRequired, ipc_response::SiteUsernames, ipc_response::SiteMetadata,
                 ipc_response::TotpConfigStatus, ipc_response::TotpCode, ipc_response::SsoCredentials,
                 ipc_response::PasskeyCreated, ipc_response::PasskeyChallengeSigned, ipc_response::PasskeysForRp,
                 ipc_response::ActivePasskey, ipc_response::ActivePasskeySet, ipc_response::AuthenticatorShown,
                 ipc_response::SigningPublicKey>;
static_assert(std::variant_size_v<IpcResponse> == 19, "the host reads 19 of the bridge's replies");

// Reads the complete text of one reply as one IpcResponse, in the object form (the "type" member
// anywhere, unknown members ignored, a missing or null optional absent) or the array form (the tag,
// then every field in declaration order, optionals as null). Fails with one error text:
//   - with " at line {} column {}": the JSON reader's syntax texts, "recursion limit exceeded" for a
//     128th level, "trailing characters", "invalid type: {found}, expected internally tagged enum
//     IpcResponse", "missing field `type`", "duplicate field `type`", "invalid type: {found},
//     expected variant identifier", "unknown variant `{tag}`, expected one of ..." (the 19 tags);
//   - without a position: "missing field `{}`", "duplicate field `{}`", "invalid type: {found},
//     expected {a string|a boolean|u8|u64|a sequence}", "invalid value: integer `{}`, expected
//     {u8|u64}", "invalid length {n}, expected struct variant IpcResponse::{Name} with {k} elements"
//     (too few) or "... expected {k} elements in sequence" (too many).
Result<IpcResponse> read_ipc_response_json(std::string_view text);

// The variant index of a reply tag (exact, case-sensitive, after unescaping), or the unknown-variant
// error that lists the 19 tags.
Result<std::size_t> ipc_response_type_from_str(std::string_view tag);

// The field matcher of a reply kind with fields: the index of the field named `name` in declaration
// order, or nothing for a member the kind does not have (the reader skips it). Kinds with the same
// fields match alike (NotificationShown and SessionUnlocked: `session_id` only).
template <json::Described T>
std::optional<std::size_t> match_ipc_response_field(std::string_view name) {
  return json::field_index(json::fields_of<T>(), name);
}

// "Pong { session_locked: false, time_until_lock: Some(300) }", "ActivePasskeySet": the variant name
// and its fields in declaration order; the value of every `password` and `code` shows a fixed mark.
std::string fmt_ipc_response(const IpcResponse& response);

}  // namespace hollistern::host
