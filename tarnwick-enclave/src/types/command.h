// The requests of the daemon's socket protocol: one `EnclaveCommand` per request line, a JSON object
// tagged by "type". The daemon only reads them; the alternatives stand in the protocol's declared
// order, and each struct's members are named and ordered as their JSON members.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json_codec.h"
#include "types/records.h"

namespace hollistern::enclave {

// Texts that are secrets (the pepper, the PIN, a Base32 TOTP secret or otpauth URI, a code, a note,
// the portal tokens and the set-up answers in Setup and VerifyIdentity) are SecretStrings, wiped
// wherever the command goes.
namespace command {

struct Setup {
  PassphraseData data;
  HOLLISTERN_JSON(Setup, data)
};
struct IsConfigured {
  HOLLISTERN_JSON(IsConfigured)
};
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
  std::uint8_t id = 0;
  HOLLISTERN_JSON(RemoveUsername, id)
};
struct RebuildUsernameRegistry {
  HOLLISTERN_JSON(RebuildUsernameRegistry)
};
struct GetVerificationFingerprint {
  HOLLISTERN_JSON(GetVerificationFingerprint)
};
struct UnlockSession {
  SecretString pepper;
  HOLLISTERN_JSON(UnlockSession, pepper)
};
struct UnlockSessionWithPin {
  SecretString pin;
  HOLLISTERN_JSON(UnlockSessionWithPin, pin)
};
struct LockSession {
  HOLLISTERN_JSON(LockSession)
};
struct GeneratePasswordV2 {
  std::string site, username;
  std::uint32_t counter = 0;
  HOLLISTERN_JSON(GeneratePasswordV2, site, username, counter)
};
struct GetPasswordCounter {
  std::string site, username;
  HOLLISTERN_JSON(GetPasswordCounter, site, username)
};
struct RotatePasswordCounter {
  std::string site, username;
  HOLLISTERN_JSON(RotatePasswordCounter, site, username)
};
struct ResetPasswordCounter {
  std::string site, username;
  HOLLISTERN_JSON(ResetPasswordCounter, site, username)
};
struct GetSsoAssociation {
  std::string origin;
  HOLLISTERN_JSON(GetSsoAssociation, origin)
};
struct SetSsoAssociation {
  std::string origin, provider;
  HOLLISTERN_JSON(SetSsoAssociation, origin, provider)
};
struct ClearSsoAssociation {
  std::string origin;
  HOLLISTERN_JSON(ClearSsoAssociation, origin)
};
struct GetStorageTier {
  HOLLISTERN_JSON(GetStorageTier)
};
struct AddTotpConfig {
  std::string site, username;
  SecretString secret;  // Base32 text
  std::optional<std::string> algorithm;
  std::optional<std::uint32_t> digits;
  std::optional<std::uint64_t> period;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  HOLLISTERN_JSON(AddTotpConfig, site, username, secret, algorithm, digits, period, issuer, account)
};
struct GetTotpCode {
  std::string site, username;
  HOLLISTERN_JSON(GetTotpCode, site, username)
};
struct ListTotpAccounts {
  HOLLISTERN_JSON(ListTotpAccounts)
};
struct RemoveTotpConfig {
  std::string site, username;
  HOLLISTERN_JSON(RemoveTotpConfig, site, username)
};
struct ParseOtpauthUri {
  SecretString uri;
  HOLLISTERN_JSON(ParseOtpauthUri, uri)
};
struct ValidateTotpSetup {
  std::string site, username;
  SecretString test_code;
  HOLLISTERN_JSON(ValidateTotpSetup, site, username, test_code)
};
struct HasTotpConfig {
  std::string site, username;
  HOLLISTERN_JSON(HasTotpConfig, site, username)
};
struct CreatePasskey {
  std::string site, rp_id, username;
  Bytes user_handle;
  std::optional<std::uint8_t> version;
  HOLLISTERN_JSON(CreatePasskey, site, rp_id, username, user_handle, version)
};
struct SignChallenge {
  Bytes credential_id, challenge;
  std::string rp_id;
  HOLLISTERN_JSON(SignChallenge, credential_id, challenge, rp_id)
};
struct ListPasskeys {
  HOLLISTERN_JSON(ListPasskeys)
};
struct RemovePasskey {
  Bytes credential_id;
  HOLLISTERN_JSON(RemovePasskey, credential_id)
};
struct GetPasskeysForRp {
  std::string rp_id;
  HOLLISTERN_JSON(GetPasskeysForRp, rp_id)
};
struct GetNote {
  std::string site, username;
  HOLLISTERN_JSON(GetNote, site, username)
};
struct SetNote {
  std::string site, username;
  SecretString note;
  HOLLISTERN_JSON(SetNote, site, username, note)
};
struct DeleteNote {
  std::string site, username;
  HOLLISTERN_JSON(DeleteNote, site, username)
};
struct DeleteSiteNotes {
  std::string site;
  HOLLISTERN_JSON(DeleteSiteNotes, site)
};
struct StoreVerificationImage {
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
struct GetSyncState {
  HOLLISTERN_JSON(GetSyncState)
};
struct GetSyncDocuments {
  std::vector<std::string> keys;
  HOLLISTERN_JSON(GetSyncDocuments, keys)
};
struct ApplySyncDocuments {
  std::vector<SyncDocument> documents;
  HOLLISTERN_JSON(ApplySyncDocuments, documents)
};
struct SyncSetAuthToken {
  SecretString access_token, credential_id;
  HOLLISTERN_JSON(SyncSetAuthToken, access_token, credential_id)
};
struct GetSyncAuthTokens {
  HOLLISTERN_JSON(GetSyncAuthTokens)
};
struct ClearSyncAuthTokens {
  HOLLISTERN_JSON(ClearSyncAuthTokens)
};
struct RegisterKyberPublicKey {
  Bytes pk;
  HOLLISTERN_JSON(RegisterKyberPublicKey, pk)
};
struct SelfLoad {
  HOLLISTERN_JSON(SelfLoad)
};
struct HasStoredConfig {
  HOLLISTERN_JSON(HasStoredConfig)
};
struct VerifyIdentity {
  SecretString isbn;
  std::uint16_t page1 = 0;
  std::uint16_t page2 = 0;
  HOLLISTERN_JSON(VerifyIdentity, isbn, page1, page2)
};
struct GetPassphraseData {
  HOLLISTERN_JSON(GetPassphraseData)
};

}  // namespace command

using EnclaveCommand = std::variant<
    command::Setup, command::IsConfigured, command::Clear, command::GetMetadata, command::SetMetadata,
    command::DeleteMetadata, command::GetUsernameRegistry, command::RegisterUsername, command::GetSiteUsernames,
    command::DeduplicateUsernames, command::RemoveUsername, command::RebuildUsernameRegistry,
    command::GetVerificationFingerprint, command::UnlockSession, command::UnlockSessionWithPin, command::LockSession,
    command::GeneratePasswordV2, command::GetPasswordCounter, command::RotatePasswordCounter,
    command::ResetPasswordCounter, command::GetSsoAssociation, command::SetSsoAssociation, command::ClearSsoAssociation,
    command::GetStorageTier, command::AddTotpConfig, command::GetTotpCode, command::ListTotpAccounts,
    command::RemoveTotpConfig, command::ParseOtpauthUri, command::ValidateTotpSetup, command::HasTotpConfig,
    command::CreatePasskey, command::SignChallenge, command::ListPasskeys, command::RemovePasskey,
    command::GetPasskeysForRp, command::GetNote, command::SetNote, command::DeleteNote, command::DeleteSiteNotes,
    command::StoreVerificationImage, command::LoadVerificationImage, command::DeleteVerificationImage,
    command::HasVerificationImage, command::GetSyncState, command::GetSyncDocuments, command::ApplySyncDocuments,
    command::SyncSetAuthToken, command::GetSyncAuthTokens, command::ClearSyncAuthTokens,
    command::RegisterKyberPublicKey, command::SelfLoad, command::HasStoredConfig, command::VerifyIdentity,
    command::GetPassphraseData>;

// Every variant name, in the order of EnclaveCommand (and of the "unknown variant" error's list).
inline constexpr auto& kCommandNames = json::VariantTable<EnclaveCommand>::names;

// The index in EnclaveCommand of the variant named exactly `name` (case-sensitive), or
// "unknown variant `{name}`, expected one of `Setup`, `IsConfigured`, ...".
Result<std::size_t> read_cmd_tag(std::string_view name);

// Reads one request line (a trailing line feed and blanks around the object are allowed). Only the
// object form is a request; "type" may stand anywhere; members the variant does not know are
// skipped; absent optional members are absent. Fails with the reader's text on a syntax error,
// a line that is not an object, a missing, repeated or unknown "type", a missing required or
// repeated member, a value of the wrong kind or width, and text after the object.
Result<EnclaveCommand> read_command(std::string_view line);

// The variant name of `cmd`, as it stands in "type".
std::string_view command_name(const EnclaveCommand& cmd);

}  // namespace hollistern::enclave
