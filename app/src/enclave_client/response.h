// The replies the daemon sends the application, one struct per kind with its members named as on the
// wire, and the reader that turns one reply line into one of them.
#pragma once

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

namespace hollistern::app {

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
  json::Count duplicates_removed;
  json::Count unique_usernames;
  HOLLISTERN_JSON(DeduplicationComplete, duplicates_removed, unique_usernames)
};
struct UsernameRemoved {
  std::optional<std::string> username;
  HOLLISTERN_JSON(UsernameRemoved, username)
};
struct RegistryRebuilt {
  json::Count usernames_added;
  json::Count total_usernames;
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
  Bytes credential_id;
  Bytes public_key;
  Bytes attestation_object;
  Bytes authenticator_data;
  HOLLISTERN_JSON(PasskeyCreated, credential_id, public_key, attestation_object, authenticator_data)
};
struct SignatureGenerated {
  Bytes signature;
  Bytes authenticator_data;
  std::uint32_t counter = 0;
  HOLLISTERN_JSON(SignatureGenerated, signature, authenticator_data, counter)
};
// Entries kept exactly as they came, without a record check.
struct PasskeysList {
  std::vector<json::Value> passkeys;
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
  json::Count applied;
  json::Count skipped;
  HOLLISTERN_JSON(SyncApplied, applied, skipped)
};
struct SyncAuthTokenSet {
  HOLLISTERN_JSON(SyncAuthTokenSet)
};
struct SyncAuthTokens {
  std::optional<SecretString> access_token;
  std::optional<SecretString> credential_id;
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
struct PassphraseDataResult {
  PassphraseData data;
  HOLLISTERN_JSON(PassphraseDataResult, data)
};
// `kem_ct`: the ML-KEM-768 ciphertext; its length is checked where it is used.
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
// The daemon's refusal or failure text, taken whole.
struct Error {
  std::string message;
  HOLLISTERN_JSON(Error, message)
};

}  // namespace response

// Every reply kind the application accepts, in the order the unknown-variant error lists them.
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

// Reads one reply line (its trailing line break may be included). First the tag: the object form
// with "type" among the members, or the array form with the tag first; failures of this stage, JSON
// syntax errors included, end with " at line {} column {}". Then the kind's members, by name in the
// object form (unknown ones skipped) or by position in the array form; these failures carry no
// position. Only blanks may follow the value. Pure: no state, callable from any thread.
Result<EnclaveResponse> parse_enclave_response(std::string_view line);

// The reply kind's tag ("SetupSuccess", ...).
std::string_view response_name(const EnclaveResponse& response);

}  // namespace hollistern::app
