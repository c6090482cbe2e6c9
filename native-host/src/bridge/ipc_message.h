// The 18 messages the host sends to the application over the browser bridge, and their writer. The
// application reads six more kinds that the host never sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "hollistern/json_codec.h"

namespace hollistern::host {

// The token, the PIN and codes travel as plain strings here, as on the daemon's channel; whoever
// holds a message is responsible for not keeping it longer than its exchange.
namespace ipc_message {

struct Auth {
  std::string token;
  HOLLISTERN_JSON_TAGGED(Auth, "auth", token)
};
struct TotpEstablished {
  std::string session_id;
  std::string totp_code;
  std::string site;
  std::string username;
  std::uint64_t expires_in = 0;
  HOLLISTERN_JSON_TAGGED(TotpEstablished, "totp_established", session_id, totp_code, site, username, expires_in)
};
struct Ping {
  HOLLISTERN_JSON_TAGGED(Ping, "ping")
};
// `url` is left out, key and all, when there is none.
struct PasswordRequest {
  std::string session_id;
  std::string site;
  std::string username;
  std::optional<std::string> url;
  HOLLISTERN_JSON_TAGGED(PasswordRequest, "password_request", session_id, site, username, (url, OmitWhenAbsent))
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
// `url` is left out when there is none.
struct GetSiteUsernames {
  std::string site;
  std::optional<std::string> url;
  HOLLISTERN_JSON_TAGGED(GetSiteUsernames, "get_site_usernames", site, (url, OmitWhenAbsent))
};
struct GetSiteMetadata {
  std::string site;
  std::string username;
  HOLLISTERN_JSON_TAGGED(GetSiteMetadata, "get_site_metadata", site, username)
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
// `origin_etld` is left out when there is none.
struct SsoCredentialsRequest {
  std::string session_id;
  std::string provider_etld;
  std::optional<std::string> origin_etld;
  HOLLISTERN_JSON_TAGGED(SsoCredentialsRequest, "sso_credentials_request", session_id, provider_etld,
                         (origin_etld, OmitWhenAbsent))
};
// `user_display_name` is written as null when there is none; `version` always as a number.
struct CreatePasskey {
  std::string site;
  std::string rp_id;
  std::vector<std::uint8_t> user_id;
  std::string user_name;
  std::optional<std::string> user_display_name;
  std::vector<std::uint8_t> challenge;
  std::uint8_t version = 0;
  HOLLISTERN_JSON_TAGGED(CreatePasskey, "create_passkey", site, rp_id, user_id, user_name, user_display_name, challenge,
                         version)
};
struct SignPasskeyChallenge {
  std::vector<std::uint8_t> credential_id;
  std::string rp_id;
  std::vector<std::uint8_t> client_data_hash;
  HOLLISTERN_JSON_TAGGED(SignPasskeyChallenge, "sign_passkey_challenge", credential_id, rp_id, client_data_hash)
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
  std::vector<std::uint8_t> credential_id;
  HOLLISTERN_JSON_TAGGED(SetActivePasskeyForRp, "set_active_passkey_for_rp", rp_id, credential_id)
};
// `site` is written as null when there is none.
struct ShowAuthenticator {
  std::optional<std::string> site;
  HOLLISTERN_JSON_TAGGED(ShowAuthenticator, "show_authenticator", site)
};
struct GetSigningPublicKey {
  HOLLISTERN_JSON_TAGGED(GetSigningPublicKey, "get_signing_public_key")
};

}  // namespace ipc_message

using IpcMessage =
    std::variant<ipc_message::Auth, ipc_message::TotpEstablished, ipc_message::Ping, ipc_message::PasswordRequest,
                 ipc_message::UnlockWithPin, ipc_message::TotpSubmitted, ipc_message::GetSiteUsernames,
                 ipc_message::GetSiteMetadata, ipc_message::HasTotpConfig, ipc_message::GetTotpCode,
                 ipc_message::SsoCredentialsRequest, ipc_message::CreatePasskey, ipc_message::SignPasskeyChallenge,
                 ipc_message::GetPasskeysForRp, ipc_message::GetActivePasskeyForRp, ipc_message::SetActivePasskeyForRp,
                 ipc_message::ShowAuthenticator, ipc_message::GetSigningPublicKey>;
static_assert(std::variant_size_v<IpcMessage> == 18, "the host sends 18 of the bridge's requests");

// The message's compact JSON text: "type" first, then its fields in declaration order; texts escaped
// as JSON requires, other characters as UTF-8; bytes as arrays of decimal numbers. Never fails.
std::string write_ipc_message(const IpcMessage& message);

}  // namespace hollistern::host
