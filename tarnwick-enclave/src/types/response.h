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

#include "types/records.h"
#include "types/wire.h"

namespace hollistern::enclave {

namespace response {

struct SetupSuccess { HOLLISTERN_WIRE(SetupSuccess) };
struct Configured { bool is_configured = false; HOLLISTERN_WIRE(Configured, is_configured) };
struct ClearSuccess { HOLLISTERN_WIRE(ClearSuccess) };
struct Metadata { SiteMetadata metadata; HOLLISTERN_WIRE(Metadata, metadata) };
struct MetadataSet { HOLLISTERN_WIRE(MetadataSet) };
struct Registry { UsernameRegistry registry; HOLLISTERN_WIRE(Registry, registry) };
struct UsernameId { std::uint8_t id = 0; HOLLISTERN_WIRE(UsernameId, id) };
struct SiteUsernames { std::vector<std::string> usernames; HOLLISTERN_WIRE(SiteUsernames, usernames) };
struct DeduplicationComplete {
  std::uint64_t duplicates_removed = 0;
  std::uint64_t unique_usernames = 0;
  HOLLISTERN_WIRE(DeduplicationComplete, duplicates_removed, unique_usernames)
};
struct UsernameRemoved { std::optional<std::string> username; HOLLISTERN_WIRE(UsernameRemoved, username) };
struct RegistryRebuilt {
  std::uint64_t usernames_added = 0;
  std::uint64_t total_usernames = 0;
  HOLLISTERN_WIRE(RegistryRebuilt, usernames_added, total_usernames)
};
struct TotpConfigAdded { HOLLISTERN_WIRE(TotpConfigAdded) };
struct TotpCode { std::string code; HOLLISTERN_WIRE(TotpCode, code) };
struct TotpAccounts { std::vector<TotpAccount> accounts; HOLLISTERN_WIRE(TotpAccounts, accounts) };
struct TotpConfigRemoved { HOLLISTERN_WIRE(TotpConfigRemoved) };
struct TotpConfigParsed { TotpConfig config; HOLLISTERN_WIRE(TotpConfigParsed, config) };
struct TotpValidation { bool valid = false; HOLLISTERN_WIRE(TotpValidation, valid) };
struct HasTotp { bool has_config = false; HOLLISTERN_WIRE(HasTotp, has_config) };
struct PasskeyCreated {
  Bytes credential_id, public_key, attestation_object, authenticator_data;
  HOLLISTERN_WIRE(PasskeyCreated, credential_id, public_key, attestation_object, authenticator_data)
};
struct SignatureGenerated {
  Bytes signature, authenticator_data;
  std::uint32_t counter = 0;
  HOLLISTERN_WIRE(SignatureGenerated, signature, authenticator_data, counter)
};
struct PasskeysList { std::vector<PasskeyAccount> passkeys; HOLLISTERN_WIRE(PasskeysList, passkeys) };
struct PasskeyRemoved { HOLLISTERN_WIRE(PasskeyRemoved) };
struct RpPasskeys { std::vector<PasskeyAccount> passkeys; HOLLISTERN_WIRE(RpPasskeys, passkeys) };
struct VerificationFingerprint { std::string fingerprint; HOLLISTERN_WIRE(VerificationFingerprint, fingerprint) };
struct NoteResult { std::optional<std::string> note; HOLLISTERN_WIRE(NoteResult, note) };
struct NoteSet { HOLLISTERN_WIRE(NoteSet) };
struct NoteDeleted { HOLLISTERN_WIRE(NoteDeleted) };
struct VerificationImageStored { HOLLISTERN_WIRE(VerificationImageStored) };
struct VerificationImage { Bytes image_data; HOLLISTERN_WIRE(VerificationImage, image_data) };
struct NoVerificationImage { HOLLISTERN_WIRE(NoVerificationImage) };
struct VerificationImageDeleted { HOLLISTERN_WIRE(VerificationImageDeleted) };
struct VerificationImagePresent { bool has_image = false; HOLLISTERN_WIRE(VerificationImagePresent, has_image) };
struct SyncState {
  std::string node_id;
  std::uint64_t last_hlc = 0;
  HOLLISTERN_WIRE(SyncState, node_id, last_hlc)
};
struct SyncDocuments { std::vector<SyncDocument> documents; HOLLISTERN_WIRE(SyncDocuments, documents) };
struct SyncApplied {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  HOLLISTERN_WIRE(SyncApplied, applied, skipped)
};
struct SyncAuthTokenSet { HOLLISTERN_WIRE(SyncAuthTokenSet) };
// The portal tokens are secrets handed to the application on purpose.
struct SyncAuthTokens {
  std::optional<std::string> access_token, credential_id;
  HOLLISTERN_WIRE(SyncAuthTokens, access_token, credential_id)
};
struct SyncAuthTokensCleared { HOLLISTERN_WIRE(SyncAuthTokensCleared) };
struct IsLoaded { bool loaded = false; HOLLISTERN_WIRE(IsLoaded, loaded) };
struct IdentityVerified { bool matches = false; HOLLISTERN_WIRE(IdentityVerified, matches) };
// Carries the set-up answers back to the application (secret-bearing).
struct PassphraseDataResult { PassphraseData data; HOLLISTERN_WIRE(PassphraseDataResult, data) };
struct KyberKeyRegistered { Bytes kem_ct; HOLLISTERN_WIRE(KyberKeyRegistered, kem_ct) };
struct SessionExpired { HOLLISTERN_WIRE(SessionExpired) };
struct SessionUnlocked { StorageTier tier = StorageTier::SoftwareOnly; HOLLISTERN_WIRE(SessionUnlocked, tier) };
struct SessionLocked { HOLLISTERN_WIRE(SessionLocked) };
struct StorageTierInfo {
  StorageTier tier = StorageTier::SoftwareOnly;
  std::string description;
  HOLLISTERN_WIRE(StorageTierInfo, tier, description)
};
struct PasswordV2 { std::string password; HOLLISTERN_WIRE(PasswordV2, password) };
struct PasswordCounter { std::uint32_t counter = 0; HOLLISTERN_WIRE(PasswordCounter, counter) };
struct SsoAssociation { std::optional<std::string> provider; HOLLISTERN_WIRE(SsoAssociation, provider) };
struct SsoAssociationSet { HOLLISTERN_WIRE(SsoAssociationSet) };
struct Error { std::string message; HOLLISTERN_WIRE(Error, message) };

}  // namespace response

using EnclaveResponse = std::variant<
    response::SetupSuccess, response::Configured, response::ClearSuccess, response::Metadata,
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
inline constexpr auto& kResponseNames = wire::VariantTable<EnclaveResponse>::names;

// The compact JSON text of `reply`: "type" first, then the members in declared order, byte strings
// as arrays of numbers, absent optionals as null. Control characters, quotes and backslashes in
// texts are escaped, so the text never holds a line feed. It is valid UTF-8 when every text in the
// reply is.
std::string serialize_response(const EnclaveResponse& reply);

// The variant name of `reply`, as it stands in "type".
std::string_view response_name(const EnclaveResponse& reply);

}  // namespace hollistern::enclave
