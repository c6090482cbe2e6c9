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
#include "types/records.h"
#include "types/wire.h"

namespace hollistern::enclave {

// Texts that are secrets (the pepper, the PIN, a Base32 TOTP secret, the portal token and the
// set-up answers in Setup and VerifyIdentity) are plain strings here; the dispatcher that consumes
// them is responsible for wiping its copies.
namespace command {

struct Setup { PassphraseData data; HOLLISTERN_WIRE(Setup, data) };
struct IsConfigured { HOLLISTERN_WIRE(IsConfigured) };
struct Clear { HOLLISTERN_WIRE(Clear) };
struct GetMetadata { std::string site; HOLLISTERN_WIRE(GetMetadata, site) };
struct SetMetadata { std::string site; SiteMetadata metadata; HOLLISTERN_WIRE(SetMetadata, site, metadata) };
struct DeleteMetadata { std::string site; HOLLISTERN_WIRE(DeleteMetadata, site) };
struct GetUsernameRegistry { HOLLISTERN_WIRE(GetUsernameRegistry) };
struct RegisterUsername { std::string username; HOLLISTERN_WIRE(RegisterUsername, username) };
struct GetSiteUsernames { std::string site; HOLLISTERN_WIRE(GetSiteUsernames, site) };
struct DeduplicateUsernames { HOLLISTERN_WIRE(DeduplicateUsernames) };
struct RemoveUsername { std::uint8_t id = 0; HOLLISTERN_WIRE(RemoveUsername, id) };
struct RebuildUsernameRegistry { HOLLISTERN_WIRE(RebuildUsernameRegistry) };
struct GetVerificationFingerprint { HOLLISTERN_WIRE(GetVerificationFingerprint) };
struct UnlockSession { std::string pepper; HOLLISTERN_WIRE(UnlockSession, pepper) };
struct UnlockSessionWithPin { std::string pin; HOLLISTERN_WIRE(UnlockSessionWithPin, pin) };
struct LockSession { HOLLISTERN_WIRE(LockSession) };
struct GeneratePasswordV2 {
  std::string site, username;
  std::uint32_t counter = 0;
  HOLLISTERN_WIRE(GeneratePasswordV2, site, username, counter)
};
struct GetPasswordCounter { std::string site, username; HOLLISTERN_WIRE(GetPasswordCounter, site, username) };
struct RotatePasswordCounter { std::string site, username; HOLLISTERN_WIRE(RotatePasswordCounter, site, username) };
struct ResetPasswordCounter { std::string site, username; HOLLISTERN_WIRE(ResetPasswordCounter, site, username) };
struct GetSsoAssociation { std::string origin; HOLLISTERN_WIRE(GetSsoAssociation, origin) };
struct SetSsoAssociation { std::string origin, provider; HOLLISTERN_WIRE(SetSsoAssociation, origin, provider) };
struct ClearSsoAssociation { std::string origin; HOLLISTERN_WIRE(ClearSsoAssociation, origin) };
struct GetStorageTier { HOLLISTERN_WIRE(GetStorageTier) };
struct AddTotpConfig {
  std::string site, username;
  std::string secret;  // Base32 text
  std::optional<std::string> algorithm;
  std::optional<std::uint32_t> digits;
  std::optional<std::uint64_t> period;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  HOLLISTERN_WIRE(AddTotpConfig, site, username, secret, algorithm, digits, period, issuer, account)
};
struct GetTotpCode { std::string site, username; HOLLISTERN_WIRE(GetTotpCode, site, username) };
struct ListTotpAccounts { HOLLISTERN_WIRE(ListTotpAccounts) };
struct RemoveTotpConfig { std::string site, username; HOLLISTERN_WIRE(RemoveTotpConfig, site, username) };
struct ParseOtpauthUri { std::string uri; HOLLISTERN_WIRE(ParseOtpauthUri, uri) };
struct ValidateTotpSetup {
  std::string site, username, test_code;
  HOLLISTERN_WIRE(ValidateTotpSetup, site, username, test_code)
};
struct HasTotpConfig { std::string site, username; HOLLISTERN_WIRE(HasTotpConfig, site, username) };
struct CreatePasskey {
  std::string site, rp_id, username;
  Bytes user_handle;
  std::optional<std::uint8_t> version;
  HOLLISTERN_WIRE(CreatePasskey, site, rp_id, username, user_handle, version)
};
struct SignChallenge {
  Bytes credential_id, challenge;
  std::string rp_id;
  HOLLISTERN_WIRE(SignChallenge, credential_id, challenge, rp_id)
};
struct ListPasskeys { HOLLISTERN_WIRE(ListPasskeys) };
struct RemovePasskey { Bytes credential_id; HOLLISTERN_WIRE(RemovePasskey, credential_id) };
struct GetPasskeysForRp { std::string rp_id; HOLLISTERN_WIRE(GetPasskeysForRp, rp_id) };
struct GetNote { std::string site, username; HOLLISTERN_WIRE(GetNote, site, username) };
struct SetNote { std::string site, username, note; HOLLISTERN_WIRE(SetNote, site, username, note) };
struct DeleteNote { std::string site, username; HOLLISTERN_WIRE(DeleteNote, site, username) };
struct DeleteSiteNotes { std::string site; HOLLISTERN_WIRE(DeleteSiteNotes, site) };
struct StoreVerificationImage { Bytes image_data; HOLLISTERN_WIRE(StoreVerificationImage, image_data) };
struct LoadVerificationImage { HOLLISTERN_WIRE(LoadVerificationImage) };
struct DeleteVerificationImage { HOLLISTERN_WIRE(DeleteVerificationImage) };
struct HasVerificationImage { HOLLISTERN_WIRE(HasVerificationImage) };
struct GetSyncState { HOLLISTERN_WIRE(GetSyncState) };
struct GetSyncDocuments { std::vector<std::string> keys; HOLLISTERN_WIRE(GetSyncDocuments, keys) };
struct ApplySyncDocuments { std::vector<SyncDocument> documents; HOLLISTERN_WIRE(ApplySyncDocuments, documents) };
struct SyncSetAuthToken {
  std::string access_token, credential_id;
  HOLLISTERN_WIRE(SyncSetAuthToken, access_token, credential_id)
};
struct GetSyncAuthTokens { HOLLISTERN_WIRE(GetSyncAuthTokens) };
struct ClearSyncAuthTokens { HOLLISTERN_WIRE(ClearSyncAuthTokens) };
struct RegisterKyberPublicKey { Bytes pk; HOLLISTERN_WIRE(RegisterKyberPublicKey, pk) };
struct SelfLoad { HOLLISTERN_WIRE(SelfLoad) };
struct HasStoredConfig { HOLLISTERN_WIRE(HasStoredConfig) };
struct VerifyIdentity {
  std::string isbn;
  std::uint16_t page1 = 0;
  std::uint16_t page2 = 0;
  HOLLISTERN_WIRE(VerifyIdentity, isbn, page1, page2)
};
struct GetPassphraseData { HOLLISTERN_WIRE(GetPassphraseData) };

}  // namespace command

using EnclaveCommand = std::variant<
    command::Setup, command::IsConfigured, command::Clear, command::GetMetadata, command::SetMetadata,
    command::DeleteMetadata, command::GetUsernameRegistry, command::RegisterUsername, command::GetSiteUsernames,
    command::DeduplicateUsernames, command::RemoveUsername, command::RebuildUsernameRegistry,
    command::GetVerificationFingerprint, command::UnlockSession, command::UnlockSessionWithPin,
    command::LockSession, command::GeneratePasswordV2, command::GetPasswordCounter,
    command::RotatePasswordCounter, command::ResetPasswordCounter, command::GetSsoAssociation,
    command::SetSsoAssociation, command::ClearSsoAssociation, command::GetStorageTier, command::AddTotpConfig,
    command::GetTotpCode, command::ListTotpAccounts, command::RemoveTotpConfig, command::ParseOtpauthUri,
    command::ValidateTotpSetup, command::HasTotpConfig, command::CreatePasskey, command::SignChallenge,
    command::ListPasskeys, command::RemovePasskey, command::GetPasskeysForRp, command::GetNote, command::SetNote,
    command::DeleteNote, command::DeleteSiteNotes, command::StoreVerificationImage,
    command::LoadVerificationImage, command::DeleteVerificationImage, command::HasVerificationImage,
    command::GetSyncState, command::GetSyncDocuments, command::ApplySyncDocuments, command::SyncSetAuthToken,
    command::GetSyncAuthTokens, command::ClearSyncAuthTokens, command::RegisterKyberPublicKey, command::SelfLoad,
    command::HasStoredConfig, command::VerifyIdentity, command::GetPassphraseData>;

// Every variant name, in the order of EnclaveCommand (and of the "unknown variant" error's list).
inline constexpr auto& kCommandNames = wire::VariantTable<EnclaveCommand>::names;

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
