// The typed operations through which the rest of the application talks to the daemon: one per
// command it uses. Each builds its command, runs one exchange and turns the reply into a plain value
// or an error text, so no caller ever handles protocol messages.
//
// Common to all, unless a line says otherwise: the caller holds the lock around the shared client
// for the call, which blocks until the exchange ends; a failed exchange is returned with its own text;
// the daemon's SessionLocked and SessionExpired replies fail with kSessionLocked; an Error reply
// fails with the operation's template, the daemon's message in place of "{}"; and any other reply
// fails with "Unexpected response from enclave".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "enclave_client/client.h"
#include "enclave_client/command.h"
#include "enclave_client/records.h"
#include "enclave_client/response.h"
#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app {

inline constexpr std::string_view kUnexpectedResponse = "Unexpected response from enclave";
// What every operation fails with while the daemon's session is locked or has lapsed (kind
// SessionLocked); callers ask for a new unlock when they see it.
inline constexpr std::string_view kSessionLocked = "SESSION_LOCKED";

// ---- Set-up and session ----------------------------------------------------------------------

// "Failed to check configuration: {}". A failed exchange is an error too: it never reads as "not
// configured".
Result<bool> is_configured(EnclaveClient& client);
// "Setup failed: {}".
Status setup_passphrases(EnclaveClient& client, const PassphraseData& data);
// "Clear failed: {}".
Status clear_passphrases(EnclaveClient& client);
// Removes the legacy key-store entry "passphrase_config" (every failure ignored), then has the daemon
// load its own stored set-up data. Fails with "No stored passphrase config (not configured)" when
// nothing was loaded; an Error reply with its message alone; another reply with "Unexpected response
// on SelfLoad".
Status restore_passphrases(EnclaveClient& client);
// The message alone; another reply: "Unexpected response on GetPassphraseData".
Result<PassphraseData> get_passphrase_data(EnclaveClient& client);
// get_passphrase_data's default_username; its failures pass through.
Result<SecretString> get_default_username(EnclaveClient& client);
// The message alone; another reply: "Unexpected response on VerifyIdentity".
Result<bool> check_identity(EnclaveClient& client, std::string_view isbn, std::uint16_t page1, std::uint16_t page2);
// "Failed to get verification fingerprint: {}".
Result<std::string> get_verification_fingerprint(EnclaveClient& client);
// The message alone (among them one containing "TPM_NOT_PROVISIONED" for the PIN).
Result<StorageTier> unlock_session(EnclaveClient& client, std::string_view pepper);
Result<StorageTier> unlock_session_with_pin(EnclaveClient& client, std::string_view pin);
// Makes a fresh ML-KEM-768 key pair, registers its public key and opens the daemon's session-key
// wrap with the secret key; the client keeps the wrap's shared secret as its ML-KEM session,
// replacing any earlier one. On any failure the new key is dropped and the old session stays.
// "P6 Kyber key registration failed: {}"; another reply: "Unexpected response on
// RegisterKyberPublicKey"; a wrap that does not open: "Failed to open the enclave's session-key wrap".
Status register_kyber_key(EnclaveClient& client);

// ---- Site metadata and usernames ---------------------------------------------------------------

// "Failed to get metadata: {}"; of kind NotFound when the daemon holds no record under `site`.
Result<SiteMetadata> get_site_metadata(EnclaveClient& client, std::string_view site);
Status set_site_metadata(EnclaveClient& client, std::string_view site,
                         const SiteMetadata& metadata);  // "Failed to set metadata: {}"
Status delete_site_metadata(EnclaveClient& client, std::string_view site);  // "Failed to delete metadata: {}"
Result<UsernameRegistry> get_username_registry(EnclaveClient& client);  // "Failed to get username registry: {}"
Result<std::uint8_t> register_username(EnclaveClient& client,
                                       std::string_view username);  // "Failed to register username: {}"
Result<std::vector<std::string>> get_site_usernames(EnclaveClient& client,
                                                    std::string_view site);  // "Failed to get site usernames: {}"
Result<response::DeduplicationComplete> deduplicate_usernames(
    EnclaveClient& client);  // "Failed to deduplicate usernames: {}"
Result<std::optional<std::string>> remove_username(EnclaveClient& client,
                                                   std::uint8_t id);  // "Failed to remove username: {}"
Result<response::RegistryRebuilt> rebuild_username_registry(EnclaveClient& client);  // "Failed to rebuild registry: {}"

// ---- Passwords and SSO (an Error reply fails with the message alone) ---------------------------

Result<SecretBuffer> generate_password_v2(EnclaveClient& client, std::string_view site, std::string_view username,
                                          std::uint32_t counter);
Result<std::uint32_t> get_password_counter(EnclaveClient& client, std::string_view site, std::string_view username);
// The new counter.
Result<std::uint32_t> rotate_password_counter(EnclaveClient& client, std::string_view site, std::string_view username);
// The counter is dropped; the value the daemon reports is not passed on.
Status reset_password_counter(EnclaveClient& client, std::string_view site, std::string_view username);
Result<std::optional<std::string>> get_sso_association(EnclaveClient& client, std::string_view origin);
Status set_sso_association(EnclaveClient& client, std::string_view origin, std::string_view provider);
Status clear_sso_association(EnclaveClient& client, std::string_view origin);

// ---- TOTP ------------------------------------------------------------------------------------

// The command is the argument list: site, username, the Base32 secret, and the optional issuer,
// account, algorithm, digits and period. "Failed to add TOTP config: {}".
Status add_totp_config(EnclaveClient& client, command::AddTotpConfig config);
// No code (success) when the daemon has no configuration for the account (its message contains
// "No TOTP configuration found"); any other Error: "Failed to generate TOTP code: {}".
Result<std::optional<SecretString>> generate_totp_code(EnclaveClient& client, std::string_view site,
                                                       std::string_view username);
Result<std::vector<TotpAccount>> list_totp_accounts(EnclaveClient& client);  // "Failed to list TOTP accounts: {}"
Status remove_totp_config(EnclaveClient& client, std::string_view site,
                          std::string_view username);  // "Failed to remove TOTP config: {}"
Result<TotpConfig> parse_otpauth_uri(EnclaveClient& client, std::string_view uri);  // "Failed to parse otpauth URI: {}"
Result<bool> validate_totp_setup(EnclaveClient& client, std::string_view site, std::string_view username,
                                 std::string_view test_code);  // "Failed to validate TOTP setup: {}"
Result<bool> has_totp_config(EnclaveClient& client, std::string_view site,
                             std::string_view username);  // "Failed to check TOTP config: {}"

// ---- Passkeys ----------------------------------------------------------------------------------

// A byte string in the form the passkey objects carry it: an array of numbers 0 to 255.
json::Value bytes_value(std::span<const std::uint8_t> bytes);

// {"attestation_object", "authenticator_data", "credential_id", "public_key"}, byte strings as arrays
// of numbers, members in that (alphabetical) order. "Failed to create passkey: {}".
Result<json::Value> create_passkey(EnclaveClient& client, std::string_view site, std::string_view rp_id,
                                   std::string_view username, std::span<const std::uint8_t> user_handle,
                                   std::optional<std::uint8_t> version);
// {"authenticator_data", "counter", "signature"}. "Failed to sign challenge: {}".
Result<json::Value> sign_passkey_challenge(EnclaveClient& client, std::span<const std::uint8_t> credential_id,
                                           std::span<const std::uint8_t> challenge, std::string_view rp_id);
// The entries as the daemon sent them, in its order. "Failed to list passkeys: {}".
Result<std::vector<json::Value>> list_passkeys(EnclaveClient& client);
// The accounts in the reply's order. "Failed to get passkeys for RP: {}".
Result<std::vector<PasskeyAccount>> get_passkeys_for_rp(EnclaveClient& client, std::string_view rp_id);
Status remove_passkey(EnclaveClient& client,
                      std::span<const std::uint8_t> credential_id);  // "Failed to remove passkey: {}"

// ---- Notes and verification image ------------------------------------------------------------

Result<std::optional<SecretString>> get_note(EnclaveClient& client, std::string_view site,
                                             std::string_view username);  // "Failed to get note: {}"
Status set_note(EnclaveClient& client, std::string_view site, std::string_view username,
                std::string_view note);  // "Failed to set note: {}"
Status store_verification_image(EnclaveClient& client,
                                std::span<const std::uint8_t> image_data);  // "Failed to store verification image: {}"
// No image (success) when the daemon has none. "Failed to load verification image: {}".
Result<std::optional<Bytes>> load_verification_image(EnclaveClient& client);
Status delete_verification_image(EnclaveClient& client);  // "Failed to delete verification image: {}"
Result<bool> has_verification_image(EnclaveClient& client);  // "Failed to check verification image: {}"

// ---- Sync ------------------------------------------------------------------------------------

Result<response::SyncState> get_sync_state(EnclaveClient& client);  // "GetSyncState failed: {}"
Result<std::vector<SyncDocument>> get_sync_documents(EnclaveClient& client,
                                                     std::vector<std::string> keys);  // "GetSyncDocuments failed: {}"
Result<response::SyncApplied> apply_sync_documents(
    EnclaveClient& client, std::vector<SyncDocument> documents);  // "ApplySyncDocuments failed: {}"
Status set_sync_auth_token(EnclaveClient& client, std::string_view access_token,
                           std::string_view credential_id);  // "SyncSetAuthToken failed: {}"
Result<response::SyncAuthTokens> get_sync_auth_tokens(EnclaveClient& client);  // "GetSyncAuthTokens failed: {}"
Status clear_sync_auth_tokens(EnclaveClient& client);  // "ClearSyncAuthTokens failed: {}"

}  // namespace hollistern::app
