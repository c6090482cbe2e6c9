// The host's requests to the desktop application: each checks that the application answers, opens a
// connection of its own, sends one sealed message, reads one reply and turns it into the reply
// envelope. Every failure comes back inside the Response. The exchange after the liveness check is
// bounded as well, so that a hung application cannot hold the browser's host for ever.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/response.h"

namespace hollistern::host::app_link {

inline constexpr std::string_view kNotRunningText =
    "Desktop app not running. Please start the Hollistern authenticator.";

// The bound on a request's own exchange; creating a passkey and signing with one wait for the
// user's decision, which the application allows five minutes plus its polls.
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::chrono::seconds kPasskeyLimit{360};

// The reply of a forwarded request when the application does not answer.
Response not_running();

// "browser-session-{pid}-{ms}": the id a password, unlock or code request carries.
std::string request_session_id();

Response request_password(std::string session_id, std::string site, std::string username,
                          std::optional<std::string> url, std::chrono::seconds limit = kRequestLimit);
Response request_unlock(std::string session_id, std::string pin, std::chrono::seconds limit = kRequestLimit);
Response submit_totp(std::string session_id, std::string totp_code, std::string site, std::string username,
                     std::chrono::seconds limit = kRequestLimit);

Response show_authenticator(std::optional<std::string> site, std::chrono::seconds limit = kRequestLimit);
Response get_signing_public_key(std::chrono::seconds limit = kRequestLimit);

Response get_site_usernames(std::string site, std::optional<std::string> url,
                            std::chrono::seconds limit = kRequestLimit);
Response get_site_metadata(std::string site, std::string username, std::chrono::seconds limit = kRequestLimit);
Response has_totp_config(std::string site, std::string username, std::chrono::seconds limit = kRequestLimit);
Response get_totp_code(std::string site, std::string username, std::chrono::seconds limit = kRequestLimit);
Response request_sso_credentials(std::string provider, std::optional<std::string> origin,
                                 std::chrono::seconds limit = kRequestLimit);

using Bytes = std::vector<std::uint8_t>;
Response create_passkey(std::string site, std::string rp_id, Bytes user_id, std::string user_name,
                        std::optional<std::string> user_display_name, Bytes challenge, std::uint8_t version,
                        std::chrono::seconds limit = kPasskeyLimit);
Response sign_passkey_challenge(Bytes credential_id, std::string rp_id, Bytes client_data_hash,
                                std::chrono::seconds limit = kPasskeyLimit);
Response get_passkeys_for_rp(std::string rp_id, std::chrono::seconds limit = kRequestLimit);
Response get_active_passkey_for_rp(std::string rp_id, std::chrono::seconds limit = kRequestLimit);
Response set_active_passkey_for_rp(std::string rp_id, Bytes credential_id, std::chrono::seconds limit = kRequestLimit);

// Tells the application the code of a new browser session; true only when it acknowledged it.
bool send_totp_established(std::string_view session_id, std::string_view code, std::string_view site,
                           std::string_view username, std::chrono::seconds limit = kRequestLimit);

}  // namespace hollistern::host::app_link
