// The replies the daemon sends the application, one struct per kind with its members named as on the
// wire, and the reader that turns one reply line into one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enclave_client/records.h"
#include "hollistern/error.h"
#include "hollistern/json.h"

namespace hollistern::app {

namespace response {

struct SetupSuccess {
  bool operator==(const SetupSuccess&) const = default;
};
struct Configured {
  bool is_configured = false;
  bool operator==(const Configured&) const = default;
};
struct ClearSuccess {
  bool operator==(const ClearSuccess&) const = default;
};
struct Metadata {
  SiteMetadata metadata;
  bool operator==(const Metadata&) const = default;
};
struct MetadataSet {
  bool operator==(const MetadataSet&) const = default;
};
struct Registry {
  UsernameRegistry registry;
  bool operator==(const Registry&) const = default;
};
struct UsernameId {
  std::uint8_t id = 0;
  bool operator==(const UsernameId&) const = default;
};
struct SiteUsernames {
  std::vector<std::string> usernames;
  bool operator==(const SiteUsernames&) const = default;
};
struct DeduplicationComplete {
  std::uint64_t duplicates_removed = 0;
  std::uint64_t unique_usernames = 0;
  bool operator==(const DeduplicationComplete&) const = default;
};
struct UsernameRemoved {
  std::optional<std::string> username;
  bool operator==(const UsernameRemoved&) const = default;
};
struct RegistryRebuilt {
  std::uint64_t usernames_added = 0;
  std::uint64_t total_usernames = 0;
  bool operator==(const RegistryRebuilt&) const = default;
};
struct TotpConfigAdded {
  bool operator==(const TotpConfigAdded&) const = default;
};
struct TotpCode {
  std::string code;
  bool operator==(const TotpCode&) const = default;
};
struct TotpAccounts {
  std::vector<TotpAccount> accounts;
  bool operator==(const TotpAccounts&) const = default;
};
struct TotpConfigRemoved {
  bool operator==(const TotpConfigRemoved&) const = default;
};
struct TotpConfigParsed {
  TotpConfig config;
  bool operator==(const TotpConfigParsed&) const = default;
};
struct TotpValidation {
  bool valid = false;
  bool operator==(const TotpValidation&) const = default;
};
struct HasTotp {
  bool has_config = false;
  bool operator==(const HasTotp&) const = default;
};
struct PasskeyCreated {
  Bytes credential_id;
  Bytes public_key;
  Bytes attestation_object;
  Bytes authenticator_data;
  bool operator==(const PasskeyCreated&) const = default;
};
struct SignatureGenerated {
  Bytes signature;
  Bytes authenticator_data;
  std::uint32_t counter = 0;
  bool operator==(const SignatureGenerated&) const = default;
};
// Entries kept exactly as they came, without a record check.
struct PasskeysList {
  std::vector<json::Value> passkeys;
  bool operator==(const PasskeysList&) const = default;
};
struct PasskeyRemoved {
  bool operator==(const PasskeyRemoved&) const = default;
};
struct RpPasskeys {
  std::vector<PasskeyAccount> passkeys;
  bool operator==(const RpPasskeys&) const = default;
};
struct VerificationFingerprint {
  std::string fingerprint;
  bool operator==(const VerificationFingerprint&) const = default;
};
struct NoteResult {
  std::optional<std::string> note;
  bool operator==(const NoteResult&) const = default;
};
struct NoteSet {
  bool operator==(const NoteSet&) const = default;
};
struct NoteDeleted {
  bool operator==(const NoteDeleted&) const = default;
};
struct VerificationImageStored {
  bool operator==(const VerificationImageStored&) const = default;
};
struct VerificationImage {
  Bytes image_data;
  bool operator==(const VerificationImage&) const = default;
};
struct NoVerificationImage {
  bool operator==(const NoVerificationImage&) const = default;
};
struct VerificationImageDeleted {
  bool operator==(const VerificationImageDeleted&) const = default;
};
struct VerificationImagePresent {
  bool has_image = false;
  bool operator==(const VerificationImagePresent&) const = default;
};
struct SyncState {
  std::string node_id;
  std::uint64_t last_hlc = 0;
  bool operator==(const SyncState&) const = default;
};
struct SyncDocuments {
  std::vector<SyncDocument> documents;
  bool operator==(const SyncDocuments&) const = default;
};
struct SyncApplied {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  bool operator==(const SyncApplied&) const = default;
};
struct SyncAuthTokenSet {
  bool operator==(const SyncAuthTokenSet&) const = default;
};
struct SyncAuthTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> credential_id;
  bool operator==(const SyncAuthTokens&) const = default;
};
struct SyncAuthTokensCleared {
  bool operator==(const SyncAuthTokensCleared&) const = default;
};
struct IsLoaded {
  bool loaded = false;
  bool operator==(const IsLoaded&) const = default;
};
struct IdentityVerified {
  bool matches = false;
  bool operator==(const IdentityVerified&) const = default;
};
struct PassphraseDataResult {
  PassphraseData data;
  bool operator==(const PassphraseDataResult&) const = default;
};
// `kem_ct`: the ML-KEM-768 ciphertext; its length is checked where it is used.
struct KyberKeyRegistered {
  Bytes kem_ct;
  bool operator==(const KyberKeyRegistered&) const = default;
};
struct SessionExpired {
  bool operator==(const SessionExpired&) const = default;
};
struct SessionUnlocked {
  StorageTier tier = StorageTier::SoftwareOnly;
  bool operator==(const SessionUnlocked&) const = default;
};
struct SessionLocked {
  bool operator==(const SessionLocked&) const = default;
};
struct StorageTierInfo {
  StorageTier tier = StorageTier::SoftwareOnly;
  std::string description;
  bool operator==(const StorageTierInfo&) const = default;
};
struct PasswordV2 {
  std::string password;
  bool operator==(const PasswordV2&) const = default;
};
struct PasswordCounter {
  std::uint32_t counter = 0;
  bool operator==(const PasswordCounter&) const = default;
};
struct SsoAssociation {
  std::optional<std::string> provider;
  bool operator==(const SsoAssociation&) const = default;
};
struct SsoAssociationSet {
  bool operator==(const SsoAssociationSet&) const = default;
};
// The daemon's refusal or failure text, taken whole.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace response

// Every reply kind the application accepts, in the order the unknown-variant error lists them.
using EnclaveResponse = std::variant<
    response::SetupSuccess, response::Configured, response::ClearSuccess, response::Metadata, response::MetadataSet,
    response::Registry, response::UsernameId, response::SiteUsernames, response::DeduplicationComplete,
    response::UsernameRemoved, response::RegistryRebuilt, response::TotpConfigAdded, response::TotpCode,
    response::TotpAccounts, response::TotpConfigRemoved, response::TotpConfigParsed, response::TotpValidation,
    response::HasTotp, response::PasskeyCreated, response::SignatureGenerated, response::PasskeysList,
    response::PasskeyRemoved, response::RpPasskeys, response::VerificationFingerprint, response::NoteResult,
    response::NoteSet, response::NoteDeleted, response::VerificationImageStored, response::VerificationImage,
    response::NoVerificationImage, response::VerificationImageDeleted, response::VerificationImagePresent,
    response::SyncState, response::SyncDocuments, response::SyncApplied, response::SyncAuthTokenSet,
    response::SyncAuthTokens, response::SyncAuthTokensCleared, response::IsLoaded, response::IdentityVerified,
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
