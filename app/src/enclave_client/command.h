// The requests the application sends to the daemon, one struct per variant with its members named as
// on the wire, and the writer of their one-line JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enclave_client/records.h"
#include "hollistern/json_codec.h"

namespace hollistern::app {

namespace command {

struct Setup {
  PassphraseData data;
  // The macro's list, not the struct body alone, is what the tagged writer walks: a new member has
  // to be named here too to reach the wire, in the same place as in its declaration. Renaming a
  // struct or member changes the text the daemon has to recognise.
  HOLLISTERN_JSON(Setup, data)
};
struct RegisterKyberPublicKey {
  // This request carries only the public half; the shared secret that comes of the exchange is
  // kept apart, through EnclaveClient::keep_mlkem_session.
  Bytes pk;
  HOLLISTERN_JSON(RegisterKyberPublicKey, pk)
};
// With no members to write, the whole line is {"type":"IsConfigured"}; the other empty structs
// take the same form with their own names.
struct IsConfigured {
  HOLLISTERN_JSON(IsConfigured)
};
// The request has no site or other selector, so a caller cannot narrow what is cleared.
struct Clear {
  HOLLISTERN_JSON(Clear)
};
struct GetMetadata {
  std::string site;
  HOLLISTERN_JSON(GetMetadata, site)
};
struct SetMetadata {
  std::string site;
  SiteMetadata metadata;
  HOLLISTERN_JSON(SetMetadata, site, metadata)
};
struct DeleteMetadata {
  std::string site;
  HOLLISTERN_JSON(DeleteMetadata, site)
};
struct GetUsernameRegistry {
  HOLLISTERN_JSON(GetUsernameRegistry)
};
struct RegisterUsername {
  std::string username;
  HOLLISTERN_JSON(RegisterUsername, username)
};
struct GetSiteUsernames {
  std::string site;
  HOLLISTERN_JSON(GetSiteUsernames, site)
};
struct DeduplicateUsernames {
  HOLLISTERN_JSON(DeduplicateUsernames)
};
struct RemoveUsername {
  // Holds 0 to 255. A wider integer assigned here wraps without an error, so 256 would ask for id
  // 0; check the range before filling it in.
  std::uint8_t id = 0;
  HOLLISTERN_JSON(RemoveUsername, id)
};
struct RebuildUsernameRegistry {
  HOLLISTERN_JSON(RebuildUsernameRegistry)
};
// `secret` is the Base32 text as the user gave it; `algorithm` is passed through unchecked.
struct AddTotpConfig {
  std::string site;
  std::string username;
  SecretString secret;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  std::optional<std::string> algorithm;
  // No default is filled in on this side: unset digits or period go out as null, which the daemon
  // can tell apart from an explicit 0.
  std::optional<std::uint32_t> digits;
  std::optional<std::uint64_t> period;
  HOLLISTERN_JSON(AddTotpConfig, site, username, secret, issuer, account, algorithm, digits, period)
};
struct GetTotpCode {
  std::string site;
  std::string username;
  HOLLISTERN_JSON(GetTotpCode, site, username)
};
struct ListTotpAccounts {
  HOLLISTERN_JSON(ListTotpAccounts)
};
struct RemoveTotpConfig {
  std::string site;
  std::string username;
  HOLLISTERN_JSON(RemoveTotpConfig, site, username)
};
struct ParseOtpauthUri {
  // The whole URI is held as a secret because an otpauth URI carries the TOTP key among its query
  // parameters.
  SecretString uri;
  HOLLISTERN_JSON(ParseOtpauthUri, uri)
};
struct ValidateTotpSetup {
  std::string site;
  std::string username;
  // Text rather than a number, so that leading zeros survive: "012345" as an integer would arrive
  // as 12345.
  SecretString test_code;
  HOLLISTERN_JSON(ValidateTotpSetup, site, username, test_code)
};
struct HasTotpConfig {
  std::string site;
  std::string username;
  HOLLISTERN_JSON(HasTotpConfig, site, username)
};
struct GetVerificationFingerprint {
  HOLLISTERN_JSON(GetVerificationFingerprint)
};
struct GetNote {
  std::string site;
  std::string username;
  HOLLISTERN_JSON(GetNote, site, username)
};
struct SetNote {
  std::string site;
  std::string username;
  // Not optional, so an empty note is sent as empty text and never as null.
  SecretString note;
  HOLLISTERN_JSON(SetNote, site, username, note)
};
struct StoreVerificationImage {
  // The image travels whole inside the one request line, and its size is not checked here.
  Bytes image_data;
  HOLLISTERN_JSON(StoreVerificationImage, image_data)
};
struct LoadVerificationImage {
  HOLLISTERN_JSON(LoadVerificationImage)
};
struct DeleteVerificationImage {
  HOLLISTERN_JSON(DeleteVerificationImage)
};
struct HasVerificationImage {
  HOLLISTERN_JSON(HasVerificationImage)
};
struct CreatePasskey {
  std::string site;
  std::string rp_id;
  Bytes user_handle;
  std::string username;
  // Unset is written as null and so stays distinct from version 0.
  std::optional<std::uint8_t> version;
  HOLLISTERN_JSON(CreatePasskey, site, rp_id, user_handle, username, version)
};
struct SignChallenge {
  // Both this and the challenge are Bytes, so swapping them compiles; fill them by name. The id
  // has to be one the daemon already knows, since CreatePasskey sends none of its own.
  Bytes credential_id;
  Bytes challenge;
  std::string rp_id;
  HOLLISTERN_JSON(SignChallenge, credential_id, challenge, rp_id)
};
struct ListPasskeys {
  HOLLISTERN_JSON(ListPasskeys)
};
struct GetPasskeysForRp {
  std::string rp_id;
  HOLLISTERN_JSON(GetPasskeysForRp, rp_id)
};
struct RemovePasskey {
  Bytes credential_id;
  HOLLISTERN_JSON(RemovePasskey, credential_id)
};
struct GetSyncState {
  HOLLISTERN_JSON(GetSyncState)
};
struct GetSyncDocuments {
  std::vector<std::string> keys;
  HOLLISTERN_JSON(GetSyncDocuments, keys)
};
struct ApplySyncDocuments {
  // The batch is one request with one reply, so the wait for that reply, 30 seconds by default
  // (ExchangeTimeouts::reply), covers all the documents together.
  std::vector<SyncDocument> documents;
  HOLLISTERN_JSON(ApplySyncDocuments, documents)
};
struct SyncSetAuthToken {
  // The two members share a type, so exchanging them by mistake is not caught by the compiler.
  SecretString access_token;
  SecretString credential_id;
  HOLLISTERN_JSON(SyncSetAuthToken, access_token, credential_id)
};
struct GetSyncAuthTokens {
  HOLLISTERN_JSON(GetSyncAuthTokens)
};
struct ClearSyncAuthTokens {
  HOLLISTERN_JSON(ClearSyncAuthTokens)
};
struct SelfLoad {
  HOLLISTERN_JSON(SelfLoad)
};
struct VerifyIdentity {
  SecretString isbn;
  // The pages default to 0 and are not optional: one left unfilled is sent as page 0, not as
  // absent.
  std::uint16_t page1 = 0;
  std::uint16_t page2 = 0;
  HOLLISTERN_JSON(VerifyIdentity, isbn, page1, page2)
};
struct GetPassphraseData {
  HOLLISTERN_JSON(GetPassphraseData)
};
struct UnlockSession {
  SecretString pepper;
  HOLLISTERN_JSON(UnlockSession, pepper)
};
struct UnlockSessionWithPin {
  // Kept as text for the same reason as a test code: "0042" must not turn into 42.
  SecretString pin;
  HOLLISTERN_JSON(UnlockSessionWithPin, pin)
};
struct GeneratePasswordV2 {
  std::string site;
  std::string username;
  // The caller supplies the counter. Left at its default it goes out as a plain 0, and nothing in
  // the request shows that it was never set; GetPasswordCounter is the separate request that asks
  // for one.
  std::uint32_t counter = 0;
  HOLLISTERN_JSON(GeneratePasswordV2, site, username, counter)
};
struct GetPasswordCounter {
  std::string site;
  std::string username;
  HOLLISTERN_JSON(GetPasswordCounter, site, username)
};
// The request names no target value. When send_command fails after writing it, the rotation may
// already have happened, so a caller that simply repeats it may rotate twice.
struct RotatePasswordCounter {
  std::string site;
  std::string username;
  HOLLISTERN_JSON(RotatePasswordCounter, site, username)
};
struct ResetPasswordCounter {
  std::string site;
  std::string username;
  HOLLISTERN_JSON(ResetPasswordCounter, site, username)
};
struct GetSsoAssociation {
  // Sent exactly as given, with no normalising of case, port or trailing slash here; use the same
  // spelling when setting, getting and clearing.
  std::string origin;
  HOLLISTERN_JSON(GetSsoAssociation, origin)
};
struct SetSsoAssociation {
  std::string origin;
  std::string provider;
  HOLLISTERN_JSON(SetSsoAssociation, origin, provider)
};
// A struct becomes sendable only as an alternative of EnclaveCommand, the type send_command and
// the writer accept; a new request needs both its struct and its entry there.
struct ClearSsoAssociation {
  std::string origin;
  HOLLISTERN_JSON(ClearSsoAssociation, origin)
};

}  // namespace command

// Every request the application sends, in the order of its enumeration. The daemon understands a few
// more (note deletion, storage tier, locking, stored-configuration check) that nothing here sends.
using EnclaveCommand = std::variant<
    command::Setup, command::RegisterKyberPublicKey, command::IsConfigured, command::Clear, command::GetMetadata,
    command::SetMetadata, command::DeleteMetadata, command::GetUsernameRegistry, command::RegisterUsername,
    command::GetSiteUsernames, command::DeduplicateUsernames, command::RemoveUsername, command::RebuildUsernameRegistry,
    command::AddTotpConfig, command::GetTotpCode, command::ListTotpAccounts, command::RemoveTotpConfig,
    command::ParseOtpauthUri, command::ValidateTotpSetup, command::HasTotpConfig, command::GetVerificationFingerprint,
    command::GetNote, command::SetNote, command::StoreVerificationImage, command::LoadVerificationImage,
    command::DeleteVerificationImage, command::HasVerificationImage, command::CreatePasskey, command::SignChallenge,
    command::ListPasskeys, command::GetPasskeysForRp, command::RemovePasskey, command::GetSyncState,
    command::GetSyncDocuments, command::ApplySyncDocuments, command::SyncSetAuthToken, command::GetSyncAuthTokens,
    command::ClearSyncAuthTokens, command::SelfLoad, command::VerifyIdentity, command::GetPassphraseData,
    command::UnlockSession, command::UnlockSessionWithPin, command::GeneratePasswordV2, command::GetPasswordCounter,
    command::RotatePasswordCounter, command::ResetPasswordCounter, command::GetSsoAssociation,
    command::SetSsoAssociation, command::ClearSsoAssociation>;

// The command's JSON text without a line break: compact, "type" first with the variant name, then
// the members in declaration order. Absent optional members are written as null and always present;
// nested site metadata leaves its own absent members out. Cannot fail.
SecretString write_enclave_command_json(const EnclaveCommand& command);

// The variant name of the command, as "type" carries it.
std::string_view command_name(const EnclaveCommand& command);

}  // namespace hollistern::app
