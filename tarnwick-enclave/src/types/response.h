// The replies of the daemon's socket protocol: one `EnclaveResponse` per reply line, a compact JSON
// object with "type" first and the variant's members in declared order. The daemon only writes
// them; the alternatives stand in the order in which the application's reader lists the tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hollistern/json_codec.h"
#include "types/records.h"

namespace hollistern::enclave {

namespace response {

struct SetupSuccess {
  HOLLISTERN_JSON(SetupSuccess)
};
struct Configured {
  bool is_configured = false;
  HOLLISTERN_JSON(Configured, is_configured)
};
struct ClearSuccess {
  HOLLISTERN_JSON(ClearSuccess)
};
struct Metadata {
  SiteMetadata metadata;
  HOLLISTERN_JSON(Metadata, metadata)
};
struct MetadataSet {
  HOLLISTERN_JSON(MetadataSet)
};
struct Registry {
  UsernameRegistry registry;
  HOLLISTERN_JSON(Registry, registry)
};
struct UsernameId {
  std::uint8_t id = 0;
  HOLLISTERN_JSON(UsernameId, id)
};
struct SiteUsernames {
  std::vector<std::string> usernames;
  HOLLISTERN_JSON(SiteUsernames, usernames)
};
struct DeduplicationComplete {
  std::uint64_t duplicates_removed = 0;
  std::uint64_t unique_usernames = 0;
  HOLLISTERN_JSON(DeduplicationComplete, duplicates_removed, unique_usernames)
};
struct UsernameRemoved {
  std::optional<std::string> username;
  HOLLISTERN_JSON(UsernameRemoved, username)
};
struct RegistryRebuilt {
  std::uint64_t usernames_added = 0;
  std::uint64_t total_usernames = 0;
  HOLLISTERN_JSON(RegistryRebuilt, usernames_added, total_usernames)
};
struct TotpConfigAdded {
  HOLLISTERN_JSON(TotpConfigAdded)
};
struct TotpCode {
  SecretString code;
  HOLLISTERN_JSON(TotpCode, code)
};
struct TotpAccounts {
  std::vector<TotpAccount> accounts;
  HOLLISTERN_JSON(TotpAccounts, accounts)
};
struct TotpConfigRemoved {
  HOLLISTERN_JSON(TotpConfigRemoved)
};
struct TotpConfigParsed {
  TotpConfig config;
  HOLLISTERN_JSON(TotpConfigParsed, config)
};
struct TotpValidation {
  bool valid = false;
  HOLLISTERN_JSON(TotpValidation, valid)
};
struct HasTotp {
  bool has_config = false;
  HOLLISTERN_JSON(HasTotp, has_config)
};
struct PasskeyCreated {
  Bytes credential_id, public_key, attestation_object, authenticator_data;
  HOLLISTERN_JSON(PasskeyCreated, credential_id, public_key, attestation_object, authenticator_data)
};
struct SignatureGenerated {
  Bytes signature, authenticator_data;
  std::uint32_t counter = 0;
  HOLLISTERN_JSON(SignatureGenerated, signature, authenticator_data, counter)
};
struct PasskeysList {
  std::vector<PasskeyAccount> passkeys;
  HOLLISTERN_JSON(PasskeysList, passkeys)
};
struct PasskeyRemoved {
  HOLLISTERN_JSON(PasskeyRemoved)
};
struct RpPasskeys {
  std::vector<PasskeyAccount> passkeys;
  HOLLISTERN_JSON(RpPasskeys, passkeys)
};
struct VerificationFingerprint {
  std::string fingerprint;
  HOLLISTERN_JSON(VerificationFingerprint, fingerprint)
};
struct NoteResult {
  std::optional<SecretString> note;
  HOLLISTERN_JSON(NoteResult, note)
};
struct NoteSet {
  HOLLISTERN_JSON(NoteSet)
};
struct NoteDeleted {
  HOLLISTERN_JSON(NoteDeleted)
};
struct VerificationImageStored {
  HOLLISTERN_JSON(VerificationImageStored)
};
struct VerificationImage {
  Bytes image_data;
  HOLLISTERN_JSON(VerificationImage, image_data)
};
struct NoVerificationImage {
  HOLLISTERN_JSON(NoVerificationImage)
};
struct VerificationImageDeleted {
  HOLLISTERN_JSON(VerificationImageDeleted)
};
struct VerificationImagePresent {
  bool has_image = false;
  HOLLISTERN_JSON(VerificationImagePresent, has_image)
};
struct SyncState {
  std::string node_id;
  std::uint64_t last_hlc = 0;
  HOLLISTERN_JSON(SyncState, node_id, last_hlc)
};
struct SyncDocuments {
  std::vector<SyncDocument> documents;
  HOLLISTERN_JSON(SyncDocuments, documents)
};
struct SyncApplied {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  HOLLISTERN_JSON(SyncApplied, applied, skipped)
};
struct SyncAuthTokenSet {
  HOLLISTERN_JSON(SyncAuthTokenSet)
};
// The portal tokens are secrets handed to the application on purpose.
struct SyncAuthTokens {
  std::optional<SecretString> access_token, credential_id;
  HOLLISTERN_JSON(SyncAuthTokens, access_token, credential_id)
};
struct SyncAuthTokensCleared {
  HOLLISTERN_JSON(SyncAuthTokensCleared)
};
struct IsLoaded {
  bool loaded = false;
  HOLLISTERN_JSON(IsLoaded, loaded)
};
struct IdentityVerified {
  bool matches = false;
  HOLLISTERN_JSON(IdentityVerified, matches)
};
// Carries the set-up answers back to the application (secret-bearing).
struct PassphraseDataResult {
  PassphraseData data;
  HOLLISTERN_JSON(PassphraseDataResult, data)
};
struct KyberKeyRegistered {
  Bytes kem_ct;
  HOLLISTERN_JSON(KyberKeyRegistered, kem_ct)
};
struct SessionExpired {
  HOLLISTERN_JSON(SessionExpired)
};
struct SessionUnlocked {
  StorageTier tier = StorageTier::SoftwareOnly;
  HOLLISTERN_JSON(SessionUnlocked, tier)
};
struct SessionLocked {
  HOLLISTERN_JSON(SessionLocked)
};
struct StorageTierInfo {
  StorageTier tier = StorageTier::SoftwareOnly;
  std::string description;
  HOLLISTERN_JSON(StorageTierInfo, tier, description)
};
struct PasswordV2 {
  SecretString password;
  HOLLISTERN_JSON(PasswordV2, password)
};
struct PasswordCounter {
  std::uint32_t counter = 0;
  HOLLISTERN_JSON(PasswordCounter, counter)
};
struct SsoAssociation {
  std::optional<std::string> provider;
  HOLLISTERN_JSON(SsoAssociation, provider)
};
struct SsoAssociationSet {
  HOLLISTERN_JSON(SsoAssociationSet)
};
struct Error {
  std::string message;
  HOLLISTERN_JSON(Error, message)
};

}  // namespace response

using EnclaveResponse =
    std::variant<response::SetupSuccess, response::Configured, response::ClearSuccess, response::Metadata,
                 response::MetadataSet, response::Registry, response::UsernameId, response::SiteUsernames,
                 response::DeduplicationComplete, response::UsernameRemoved, response::RegistryRebuilt,
                 response::TotpConfigAdded, response::TotpCode, response::TotpAccounts, response::TotpConfigRemoved,
                 response::TotpConfigParsed, response::TotpValidation, response::HasTotp, response::PasskeyCreated,
                 response::SignatureGenerated, response::PasskeysList, response::PasskeyRemoved, response::RpPasskeys,
                 response::VerificationFingerprint, response::NoteResult, response::NoteSet, response::NoteDeleted,
                 response::VerificationImageStored, response::VerificationImage, response::NoVerificationImage,
                 response::VerificationImageDeleted, response::VerificationImagePresent, response::SyncState,
                 response::SyncDocuments, response::SyncApplied, response::SyncAuthTokenSet, response::SyncAuthTokens,
                 response::SyncAuthTokensCleared, response::IsLoaded, response::IdentityVerified,
                 response::PassphraseDataResult, response::KyberKeyRegistered, response::SessionExpired,
                 response::SessionUnlocked, response::SessionLocked, response::StorageTierInfo, response::PasswordV2,
                 response::PasswordCounter, response::SsoAssociation, response::SsoAssociationSet, response::Error>;

// Every variant name, in the order of EnclaveResponse.
inline constexpr auto& kResponseNames = json::VariantTable<EnclaveResponse>::names;

// The compact JSON text of `reply`: "type" first, then the members in declared order, byte strings
// as arrays of numbers, absent optionals as null. Control characters, quotes and backslashes in
// texts are escaped, so the text never holds a line feed. It is valid UTF-8 when every text in the
// reply is. In secret memory: replies carry passwords, codes and set-up answers.
SecretString serialize_response(const EnclaveResponse& reply);

// The variant name of `reply`, as it stands in "type".
std::string_view response_name(const EnclaveResponse& reply);

}  // namespace hollistern::enclave
