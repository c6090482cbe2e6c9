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

namespace hollistern::app {

namespace command {

struct Setup {
  PassphraseData data;
  bool operator==(const Setup&) const = default;
};
struct RegisterKyberPublicKey {
  Bytes pk;
  bool operator==(const RegisterKyberPublicKey&) const = default;
};
struct IsConfigured {
  bool operator==(const IsConfigured&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct GetMetadata {
  std::string site;
  bool operator==(const GetMetadata&) const = default;
};
struct SetMetadata {
  std::string site;
  SiteMetadata metadata;
  bool operator==(const SetMetadata&) const = default;
};
struct DeleteMetadata {
  std::string site;
  bool operator==(const DeleteMetadata&) const = default;
};
struct GetUsernameRegistry {
  bool operator==(const GetUsernameRegistry&) const = default;
};
struct RegisterUsername {
  std::string username;
  bool operator==(const RegisterUsername&) const = default;
};
struct GetSiteUsernames {
  std::string site;
  bool operator==(const GetSiteUsernames&) const = default;
};
struct DeduplicateUsernames {
  bool operator==(const DeduplicateUsernames&) const = default;
};
struct RemoveUsername {
  std::uint8_t id = 0;
  bool operator==(const RemoveUsername&) const = default;
};
struct RebuildUsernameRegistry {
  bool operator==(const RebuildUsernameRegistry&) const = default;
};
// `secret` is the Base32 text as the user gave it; `algorithm` is passed through unchecked.
struct AddTotpConfig {
  std::string site;
  std::string username;
  std::string secret;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  std::optional<std::string> algorithm;
  std::optional<std::uint32_t> digits;
  std::optional<std::uint64_t> period;
  bool operator==(const AddTotpConfig&) const = default;
};
struct GetTotpCode {
  std::string site;
  std::string username;
  bool operator==(const GetTotpCode&) const = default;
};
struct ListTotpAccounts {
  bool operator==(const ListTotpAccounts&) const = default;
};
struct RemoveTotpConfig {
  std::string site;
  std::string username;
  bool operator==(const RemoveTotpConfig&) const = default;
};
struct ParseOtpauthUri {
  std::string uri;
  bool operator==(const ParseOtpauthUri&) const = default;
};
struct ValidateTotpSetup {
  std::string site;
  std::string username;
  std::string test_code;
  bool operator==(const ValidateTotpSetup&) const = default;
};
struct HasTotpConfig {
  std::string site;
  std::string username;
  bool operator==(const HasTotpConfig&) const = default;
};
struct GetVerificationFingerprint {
  bool operator==(const GetVerificationFingerprint&) const = default;
};
struct GetNote {
  std::string site;
  std::string username;
  bool operator==(const GetNote&) const = default;
};
struct SetNote {
  std::string site;
  std::string username;
  std::string note;
  bool operator==(const SetNote&) const = default;
};
struct StoreVerificationImage {
  Bytes image_data;
  bool operator==(const StoreVerificationImage&) const = default;
};
struct LoadVerificationImage {
  bool operator==(const LoadVerificationImage&) const = default;
};
struct DeleteVerificationImage {
  bool operator==(const DeleteVerificationImage&) const = default;
};
struct HasVerificationImage {
  bool operator==(const HasVerificationImage&) const = default;
};
struct CreatePasskey {
  std::string site;
  std::string rp_id;
  Bytes user_handle;
  std::string username;
  std::optional<std::uint8_t> version;
  bool operator==(const CreatePasskey&) const = default;
};
struct SignChallenge {
  Bytes credential_id;
  Bytes challenge;
  std::string rp_id;
  bool operator==(const SignChallenge&) const = default;
};
struct ListPasskeys {
  bool operator==(const ListPasskeys&) const = default;
};
struct GetPasskeysForRp {
  std::string rp_id;
  bool operator==(const GetPasskeysForRp&) const = default;
};
struct RemovePasskey {
  Bytes credential_id;
  bool operator==(const RemovePasskey&) const = default;
};
struct GetSyncState {
  bool operator==(const GetSyncState&) const = default;
};
struct GetSyncDocuments {
  std::vector<std::string> keys;
  bool operator==(const GetSyncDocuments&) const = default;
};
struct ApplySyncDocuments {
  std::vector<SyncDocument> documents;
  bool operator==(const ApplySyncDocuments&) const = default;
};
struct SyncSetAuthToken {
  std::string access_token;
  std::string credential_id;
  bool operator==(const SyncSetAuthToken&) const = default;
};
struct GetSyncAuthTokens {
  bool operator==(const GetSyncAuthTokens&) const = default;
};
struct ClearSyncAuthTokens {
  bool operator==(const ClearSyncAuthTokens&) const = default;
};
struct SelfLoad {
  bool operator==(const SelfLoad&) const = default;
};
struct VerifyIdentity {
  std::string isbn;
  std::uint16_t page1 = 0;
  std::uint16_t page2 = 0;
  bool operator==(const VerifyIdentity&) const = default;
};
struct GetPassphraseData {
  bool operator==(const GetPassphraseData&) const = default;
};
struct UnlockSession {
  std::string pepper;
  bool operator==(const UnlockSession&) const = default;
};
struct UnlockSessionWithPin {
  std::string pin;
  bool operator==(const UnlockSessionWithPin&) const = default;
};
struct GeneratePasswordV2 {
  std::string site;
  std::string username;
  std::uint32_t counter = 0;
  bool operator==(const GeneratePasswordV2&) const = default;
};
struct GetPasswordCounter {
  std::string site;
  std::string username;
  bool operator==(const GetPasswordCounter&) const = default;
};
struct RotatePasswordCounter {
  std::string site;
  std::string username;
  bool operator==(const RotatePasswordCounter&) const = default;
};
struct ResetPasswordCounter {
  std::string site;
  std::string username;
  bool operator==(const ResetPasswordCounter&) const = default;
};
struct GetSsoAssociation {
  std::string origin;
  bool operator==(const GetSsoAssociation&) const = default;
};
struct SetSsoAssociation {
  std::string origin;
  std::string provider;
  bool operator==(const SetSsoAssociation&) const = default;
};
struct ClearSsoAssociation {
  std::string origin;
  bool operator==(const ClearSsoAssociation&) const = default;
};

}  // namespace command

// Every request the application sends, in the order of its enumeration. The daemon understands a few
// more (note deletion, storage tier, locking, stored-configuration check) that nothing here sends.
using EnclaveCommand = std::variant<
    command::Setup, command::RegisterKyberPublicKey, command::IsConfigured, command::Clear, command::GetMetadata,
    command::SetMetadata, command::DeleteMetadata, command::GetUsernameRegistry, command::RegisterUsername,
    command::GetSiteUsernames, command::DeduplicateUsernames, command::RemoveUsername,
    command::RebuildUsernameRegistry, command::AddTotpConfig, command::GetTotpCode, command::ListTotpAccounts,
    command::RemoveTotpConfig, command::ParseOtpauthUri, command::ValidateTotpSetup, command::HasTotpConfig,
    command::GetVerificationFingerprint, command::GetNote, command::SetNote, command::StoreVerificationImage,
    command::LoadVerificationImage, command::DeleteVerificationImage, command::HasVerificationImage,
    command::CreatePasskey, command::SignChallenge, command::ListPasskeys, command::GetPasskeysForRp,
    command::RemovePasskey, command::GetSyncState, command::GetSyncDocuments, command::ApplySyncDocuments,
    command::SyncSetAuthToken, command::GetSyncAuthTokens, command::ClearSyncAuthTokens, command::SelfLoad,
    command::VerifyIdentity, command::GetPassphraseData, command::UnlockSession, command::UnlockSessionWithPin,
    command::GeneratePasswordV2, command::GetPasswordCounter, command::RotatePasswordCounter,
    command::ResetPasswordCounter, command::GetSsoAssociation, command::SetSsoAssociation,
    command::ClearSsoAssociation>;

// The command's JSON text without a line break: compact, "type" first with the variant name, then
// the members in declaration order. Absent optional members are written as null and always present;
// nested site metadata leaves its own absent members out. Cannot fail.
std::string write_enclave_command_json(const EnclaveCommand& command);

// The variant name of the command, as "type" carries it.
std::string_view command_name(const EnclaveCommand& command);

}  // namespace hollistern::app
