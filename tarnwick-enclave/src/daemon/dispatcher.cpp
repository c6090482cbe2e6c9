// The dispatcher: one handler per command, each a short sequence of storage operations and the
// reply they lead to. Handlers are overloads of `handle`, chosen by std::visit.
#include "daemon/dispatcher.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "crypto/keys.h"
#include "hollistern/crypto/session_wrap.h"
#include "hollistern/log.h"
#include "passkey.h"
#include "storage/identity.h"
#include "storage/keyring.h"
#include "storage/lifecycle.h"
#include "storage/notes.h"
#include "storage/passkey_store.h"
#include "storage/password_counter.h"
#include "storage/site_metadata.h"
#include "storage/site_password.h"
#include "storage/sso.h"
#include "storage/store_loads.h"
#include "storage/sync_documents.h"
#include "storage/sync_state.h"
#include "storage/tier.h"
#include "storage/totp_configs.h"
#include "storage/usernames.h"
#include "storage/verification_image.h"
#include "totp.h"

namespace hollistern::enclave {
namespace {

constexpr Logger kLog("[Enclave] ");

response::Error error_reply(std::string message) { return response::Error{std::move(message)}; }
// "{context}: {cause}", the dispatcher's usual failure text.
response::Error error_reply(std::string_view context, const Error& cause) {
  return response::Error{fmt::format("{}: {}", context, cause.message())};
}

// A failed save after a change: the change stays in memory, the caller learns that it was not
// written.
std::optional<response::Error> save_failure(std::string_view store, const Status& saved) {
  if (saved) return std::nullopt;
  return error_reply(fmt::format("Failed to save {}", store), saved.error());
}

// --- Set-up, session and configuration ---

EnclaveResponse handle(command::Setup& c, EnclaveStorage& storage) {
  if (c.data.template1.find("{username}") == SecretString::npos) {
    return error_reply("template1 must contain {username}");
  }
  if (c.data.template2.find("{site}") == SecretString::npos) return error_reply("template2 must contain {site}");
  auto set_up = storage::setup_passphrase(storage, c.data);
  if (!set_up) return error_reply("Setup failed");
  storage::load_stores(storage, storage::StoreLoad::AfterSetup);
  // Without the stored copy the set-up would be lost at the next restart: report it.
  if (auto saved = storage::save_bootstrap_config(storage); !saved) return error_reply("Setup failed", saved.error());
  return response::SetupSuccess{};
}

EnclaveResponse handle(command::IsConfigured&, EnclaveStorage& storage) {
  return response::Configured{storage::is_configured(storage)};
}

EnclaveResponse handle(command::Clear&, EnclaveStorage& storage) {
  if (auto cleared = storage::clear_all(storage); !cleared) return error_reply("Clear failed", cleared.error());
  (void)storage::clear_site_entries();  // ignored: clear_all has removed these entries already
  return response::ClearSuccess{};
}

EnclaveResponse handle(command::UnlockSession& c, EnclaveStorage& storage) {
  auto tier = storage::unlock_session(storage, c.pepper);
  if (!tier) return error_reply("UnlockSession failed", tier.error());
  storage::load_stores(storage, storage::StoreLoad::AfterUnlock);
  return response::SessionUnlocked{*tier};
}

EnclaveResponse handle(command::UnlockSessionWithPin& c, EnclaveStorage& storage) {
  auto tier = storage::unlock_session_with_pin(storage, c.pin);
  if (!tier) return error_reply("UnlockSessionWithPin failed", tier.error());
  storage::load_stores(storage, storage::StoreLoad::AfterUnlock);
  return response::SessionUnlocked{*tier};
}

EnclaveResponse handle(command::LockSession&, EnclaveStorage& storage) {
  storage::lock_session(storage);
  return response::SessionLocked{};
}

EnclaveResponse handle(command::GetStorageTier&, EnclaveStorage&) {
  const StorageTier tier = storage::probe_storage_tier();
  return response::StorageTierInfo{tier, std::string(storage::storage_tier_description(tier))};
}

EnclaveResponse handle(command::SelfLoad&, EnclaveStorage& storage) {
  auto loaded = storage::self_load(storage);
  if (!loaded) return error_reply(loaded.error().message());
  if (*loaded) storage::load_stores(storage, storage::StoreLoad::AfterSelfLoad);
  return response::IsLoaded{*loaded};
}

EnclaveResponse handle(command::HasStoredConfig&, EnclaveStorage&) {
  return response::IsLoaded{storage::has_stored_config()};
}

EnclaveResponse handle(command::GetPassphraseData&, EnclaveStorage& storage) {
  auto data = storage::passphrase_data(storage);
  if (!data) return error_reply(data.error().message());
  return response::PassphraseDataResult{std::move(*data)};
}

EnclaveResponse handle(command::VerifyIdentity& c, EnclaveStorage& storage) {
  auto data = storage::passphrase_data(storage);
  if (!data) return error_reply("Not configured");
  return response::IdentityVerified{identity_matches(*data, c.isbn, c.page1, c.page2)};
}

EnclaveResponse handle(command::GetVerificationFingerprint&, EnclaveStorage& storage) {
  auto data = storage::passphrase_data(storage);
  if (!data) return error_reply(storage::kPassphrasesNotConfigured, data.error());
  return response::VerificationFingerprint{verification_fingerprint(*data)};
}

EnclaveResponse handle(command::RegisterKyberPublicKey& c, EnclaveStorage& storage) {
  constexpr std::string_view kContext = "P6 RegisterKyberPublicKey failed";
  SecretBuffer session_key;
  {
    auto session = storage.session.lock();
    if (!session->session_key) return error_reply(kContext, Error(storage::kSessionExpired, ErrorKind::SessionExpired));
    session_key = session->session_key->clone();
  }
  auto kem_ct = crypto::wrap_session_key(session_key.span(), c.pk);
  if (!kem_ct) return error_reply(kContext, kem_ct.error());
  return response::KyberKeyRegistered{std::move(*kem_ct)};
}

// --- Site metadata ---

EnclaveResponse handle(command::GetMetadata& c, EnclaveStorage& storage) {
  auto metadata = storage::get_site_metadata(storage, c.site);
  if (!metadata) return error_reply("Failed to get metadata", metadata.error());
  return response::Metadata{std::move(*metadata)};
}

EnclaveResponse handle(command::SetMetadata& c, EnclaveStorage& storage) {
  if (auto set = storage::set_site_metadata(storage, c.site, std::move(c.metadata)); !set) {
    return error_reply("Failed to set metadata", set.error());
  }
  if (auto failed = save_failure(storage::entry::kSiteMetadata, storage::save_site_metadata(storage))) return *failed;
  return response::MetadataSet{};
}

EnclaveResponse handle(command::DeleteMetadata& c, EnclaveStorage& storage) {
  storage::delete_site_metadata(storage, c.site);
  if (auto failed = save_failure(storage::entry::kSiteMetadata, storage::save_site_metadata(storage))) return *failed;
  return response::MetadataSet{};
}

// --- Site passwords and counters ---

EnclaveResponse handle(command::GeneratePasswordV2& c, EnclaveStorage& storage) {
  auto password = storage::generate_password_v2(storage, c.site, c.username, c.counter);
  if (!password) {
    if (password.error().is(ErrorKind::SessionLocked)) return response::SessionExpired{};
    return error_reply(password.error().message());
  }
  return response::PasswordV2{SecretString(password->view())};
}

EnclaveResponse handle(command::GetPasswordCounter& c, EnclaveStorage& storage) {
  return response::PasswordCounter{storage::get_password_counter(storage, c.site, c.username)};
}

EnclaveResponse handle(command::RotatePasswordCounter& c, EnclaveStorage& storage) {
  auto counter = storage::rotate_password_counter(storage, c.site, c.username);
  if (!counter) return error_reply(counter.error().message());
  if (auto failed = save_failure(storage::entry::kSiteMetadata, storage::save_site_metadata(storage))) return *failed;
  return response::PasswordCounter{*counter};
}

EnclaveResponse handle(command::ResetPasswordCounter& c, EnclaveStorage& storage) {
  const std::uint32_t counter = storage::reset_password_counter(storage, c.site, c.username);
  if (auto failed = save_failure(storage::entry::kSiteMetadata, storage::save_site_metadata(storage))) return *failed;
  return response::PasswordCounter{counter};
}

// --- Usernames ---

EnclaveResponse handle(command::GetUsernameRegistry&, EnclaveStorage& storage) {
  return response::Registry{UsernameRegistry{storage::username_registry(storage)}};
}

EnclaveResponse handle(command::RegisterUsername& c, EnclaveStorage& storage) {
  auto id = storage::register_username(storage, c.username);
  if (!id) return error_reply("Failed to register username", id.error());
  if (auto failed = save_failure(storage::entry::kUsernameRegistry, storage::save_username_registry(storage))) {
    return *failed;
  }
  return response::UsernameId{*id};
}

EnclaveResponse handle(command::GetSiteUsernames& c, EnclaveStorage& storage) {
  return response::SiteUsernames{storage::site_usernames(storage, c.site)};
}

EnclaveResponse handle(command::DeduplicateUsernames&, EnclaveStorage& storage) {
  const storage::DeduplicationCounts counts = storage::deduplicate_usernames(storage);
  if (auto failed = save_failure(storage::entry::kUsernameRegistry, storage::save_username_registry(storage))) {
    return *failed;
  }
  if (auto failed = save_failure(storage::entry::kSiteMetadata, storage::save_site_metadata(storage))) return *failed;
  return response::DeduplicationComplete{counts.duplicates_removed, counts.unique_usernames};
}

EnclaveResponse handle(command::RemoveUsername& c, EnclaveStorage& storage) {
  std::optional<std::string> removed = storage::remove_username(storage, c.id);
  if (auto failed = save_failure(storage::entry::kUsernameRegistry, storage::save_username_registry(storage))) {
    return *failed;
  }
  return response::UsernameRemoved{std::move(removed)};
}

EnclaveResponse handle(command::RebuildUsernameRegistry&, EnclaveStorage& storage) {
  auto added = storage::rebuild_username_registry(storage);
  if (!added) return error_reply("Failed to rebuild registry", added.error());
  const std::size_t total = storage::username_registry(storage).size();
  if (auto failed = save_failure(storage::entry::kUsernameRegistry, storage::save_username_registry(storage))) {
    return *failed;
  }
  return response::RegistryRebuilt{*added, total};
}

// --- Single sign-on associations ---

EnclaveResponse handle(command::GetSsoAssociation& c, EnclaveStorage& storage) {
  return response::SsoAssociation{storage::get_sso_association(storage, c.origin)};
}

EnclaveResponse handle(command::SetSsoAssociation& c, EnclaveStorage& storage) {
  storage::set_sso_association(storage, c.origin, c.provider);
  if (auto failed = save_failure(storage::entry::kSsoAssociations, storage::save_sso_associations(storage))) {
    return *failed;
  }
  return response::SsoAssociationSet{};
}

EnclaveResponse handle(command::ClearSsoAssociation& c, EnclaveStorage& storage) {
  storage::clear_sso_association(storage, c.origin);
  if (auto failed = save_failure(storage::entry::kSsoAssociations, storage::save_sso_associations(storage))) {
    return *failed;
  }
  return response::SsoAssociationSet{};
}

// --- Passkeys ---

EnclaveResponse handle(command::CreatePasskey& c, EnclaveStorage& storage) {
  auto created = create_passkey(storage, {c.site, c.rp_id, c.username, c.user_handle, c.version.value_or(0)});
  if (!created) return error_reply(created.error().message());
  return response::PasskeyCreated{std::move(created->credential_id), std::move(created->public_key),
                                  std::move(created->attestation_object), std::move(created->authenticator_data)};
}

EnclaveResponse handle(command::SignChallenge& c, EnclaveStorage& storage) {
  auto assertion = sign_challenge(storage, c.credential_id, c.challenge, c.rp_id);
  if (!assertion) return error_reply(assertion.error().message());
  return response::SignatureGenerated{std::move(assertion->signature), std::move(assertion->authenticator_data),
                                      assertion->counter};
}

EnclaveResponse handle(command::ListPasskeys&, EnclaveStorage& storage) {
  return response::PasskeysList{storage::list_passkeys(storage)};
}

EnclaveResponse handle(command::RemovePasskey& c, EnclaveStorage& storage) {
  if (auto removed = storage::remove_passkey(storage, c.credential_id); !removed) {
    return error_reply("Failed to remove passkey", removed.error());
  }
  return response::PasskeyRemoved{};
}

EnclaveResponse handle(command::GetPasskeysForRp& c, EnclaveStorage& storage) {
  return response::RpPasskeys{storage::passkeys_for_rp(storage, c.rp_id)};
}

// --- Site notes ---

EnclaveResponse handle(command::GetNote& c, EnclaveStorage& storage) {
  return response::NoteResult{storage::get_note(storage, c.site, c.username)};
}

EnclaveResponse handle(command::SetNote& c, EnclaveStorage& storage) {
  if (auto valid = storage::validate_note(c.note); !valid) return error_reply(valid.error().message());
  if (auto set = storage::set_note_and_save(storage, c.site, c.username, c.note); !set) {
    return error_reply("Failed to set note", set.error());
  }
  return response::NoteSet{};
}

EnclaveResponse handle(command::DeleteNote& c, EnclaveStorage& storage) {
  if (auto deleted = storage::delete_note(storage, c.site, c.username); !deleted) {
    return error_reply("Failed to delete note", deleted.error());
  }
  return response::NoteDeleted{};
}

EnclaveResponse handle(command::DeleteSiteNotes& c, EnclaveStorage& storage) {
  if (auto deleted = storage::delete_site_notes(storage, c.site); !deleted) {
    return error_reply("Failed to delete site notes", deleted.error());
  }
  return response::NoteDeleted{};
}

// --- Verification image ---

// Every failure of the image operations reaches the application as this one text.
constexpr char kOperationFailed[] = "Operation failed";

EnclaveResponse handle(command::StoreVerificationImage& c, EnclaveStorage& storage) {
  auto data = storage::passphrase_data(storage);
  if (!data) return error_reply(storage::kPassphrasesNotConfigured, data.error());
  const SecretBuffer storage_key = derive_keyring_key_v1(*data);
  if (auto stored = storage::store_verification_image(storage_key.span(), c.image_data, *data); !stored) {
    kLog.line("Verification image not stored: {}", stored.error().message());
    return error_reply(kOperationFailed);
  }
  return response::VerificationImageStored{};
}

EnclaveResponse handle(command::LoadVerificationImage&, EnclaveStorage& storage) {
  auto data = storage::passphrase_data(storage);
  if (!data) return error_reply(storage::kPassphrasesNotConfigured, data.error());
  const SecretBuffer storage_key = derive_keyring_key_v1(*data);
  auto image = storage::load_verification_image(storage_key.span());
  if (!image) {
    kLog.line("Verification image not loaded: {}", image.error().message());
    return error_reply(kOperationFailed);
  }
  if (!*image) return response::NoVerificationImage{};
  return response::VerificationImage{std::move(**image)};
}

EnclaveResponse handle(command::DeleteVerificationImage&, EnclaveStorage&) {
  if (auto deleted = storage::delete_verification_image(); !deleted) {
    kLog.line("Verification image not deleted: {}", deleted.error().message());
    return error_reply(kOperationFailed);
  }
  return response::VerificationImageDeleted{};
}

EnclaveResponse handle(command::HasVerificationImage&, EnclaveStorage&) {
  return response::VerificationImagePresent{storage::has_verification_image()};
}

// --- TOTP ---

// The configuration AddTotpConfig describes: exactly "SHA256" or "SHA512" pick those algorithms,
// anything else SHA-1; missing digits, period, issuer and account take their defaults. A secret
// that decodes to no bytes is refused: codes under an empty key would protect nothing.
Result<TotpConfig> totp_config_of(command::AddTotpConfig& c) {
  auto secret = totp::decode_base32_secret(c.secret);
  if (!secret) return std::unexpected(compose("Invalid Base32 secret", secret.error()));
  if (secret->empty()) return std::unexpected(compose("Invalid Base32 secret", Error("empty secret")));
  TotpConfig config;
  config.secret.assign(secret->span().begin(), secret->span().end());
  config.algorithm = c.algorithm == "SHA256"   ? TotpAlgorithm::SHA256
                     : c.algorithm == "SHA512" ? TotpAlgorithm::SHA512
                                               : TotpAlgorithm::SHA1;
  config.digits = c.digits.value_or(totp::kDefaultDigits);
  config.period = c.period.value_or(totp::kDefaultPeriod);
  config.issuer = c.issuer.value_or(c.site);
  config.account = c.account.value_or(c.username);
  return config;
}

EnclaveResponse handle(command::AddTotpConfig& c, EnclaveStorage& storage) {
  auto config = totp_config_of(c);
  if (!config) return error_reply(config.error().message());
  if (auto added = storage::add_totp_config(storage, c.site, c.username, std::move(*config)); !added) {
    return error_reply("Failed to add TOTP config", added.error());
  }
  return response::TotpConfigAdded{};
}

EnclaveResponse handle(command::GetTotpCode& c, EnclaveStorage& storage) {
  auto code = storage::get_totp_code(storage, c.site, c.username);
  if (!code) return error_reply("Failed to generate TOTP code", code.error());
  if (!*code) return error_reply("No TOTP configuration found for this account");
  return response::TotpCode{std::move(**code)};
}

EnclaveResponse handle(command::ListTotpAccounts&, EnclaveStorage& storage) {
  return response::TotpAccounts{storage::list_totp_accounts(storage)};
}

EnclaveResponse handle(command::RemoveTotpConfig& c, EnclaveStorage& storage) {
  if (auto removed = storage::remove_totp_config(storage, c.site, c.username); !removed) {
    return error_reply("Failed to remove TOTP config", removed.error());
  }
  return response::TotpConfigRemoved{};
}

EnclaveResponse handle(command::ValidateTotpSetup& c, EnclaveStorage& storage) {
  auto config = storage::get_totp_config(storage, c.site, c.username);
  if (!config) return error_reply("No TOTP configuration found");
  auto valid = totp::validate_totp_setup(*config, c.test_code, storage.clock);
  if (!valid) return error_reply("TOTP validation error", valid.error());
  return response::TotpValidation{*valid};
}

EnclaveResponse handle(command::HasTotpConfig& c, EnclaveStorage& storage) {
  return response::HasTotp{storage::has_totp_config(storage, c.site, c.username)};
}

EnclaveResponse handle(command::ParseOtpauthUri& c, EnclaveStorage&) {
  auto config = totp::parse_otpauth_uri(c.uri);
  if (!config) return error_reply("Failed to parse otpauth URI", config.error());
  return response::TotpConfigParsed{std::move(*config)};
}

// --- Sync ---

EnclaveResponse handle(command::GetSyncState&, EnclaveStorage& storage) {
  storage::SyncStateReport state = storage::sync_state(storage);
  return response::SyncState{std::move(state.node_id), state.last_hlc};
}

EnclaveResponse handle(command::GetSyncDocuments& c, EnclaveStorage& storage) {
  auto documents = storage::build_sync_documents(storage, c.keys);
  if (!documents) return error_reply("GetSyncDocuments failed", documents.error());
  return response::SyncDocuments{std::move(*documents)};
}

EnclaveResponse handle(command::ApplySyncDocuments& c, EnclaveStorage& storage) {
  auto counts = storage::apply_sync_documents(storage, c.documents);
  if (!counts) return error_reply("ApplySyncDocuments failed", counts.error());
  return response::SyncApplied{counts->applied, counts->skipped};
}

EnclaveResponse handle(command::SyncSetAuthToken& c, EnclaveStorage&) {
  auto set = storage::set_sync_auth_token(c.access_token, c.credential_id);
  if (!set) return error_reply("SyncSetAuthToken failed", set.error());
  return response::SyncAuthTokenSet{};
}

std::optional<SecretString> text_of(const std::optional<SecretBuffer>& value) {
  if (!value) return std::nullopt;
  return SecretString(value->view());
}

EnclaveResponse handle(command::GetSyncAuthTokens&, EnclaveStorage&) {
  const storage::SyncAuthTokens tokens = storage::sync_auth_tokens();
  return response::SyncAuthTokens{text_of(tokens.access_token), text_of(tokens.credential_id)};
}

EnclaveResponse handle(command::ClearSyncAuthTokens&, EnclaveStorage&) {
  storage::clear_sync_auth_tokens();
  kLog.line("ClearSyncAuthTokens: tokens deleted");
  return response::SyncAuthTokensCleared{};
}

// --- Where each command runs ---

// The handlers above that read or change memory alone. Left out on purpose: everything that may
// reach the key store (saves, loads, the tier probe inside GeneratePasswordV2 and
// GetStorageTier), a file (notes, the verification image), the TPM, Argon2id or an image codec,
// and the readers of the notes and passkeys, whose locks are held across a file or key-store write.
template <class Command>
constexpr bool kRunsInMemory = false;
template <>
constexpr bool kRunsInMemory<command::IsConfigured> = true;
template <>
constexpr bool kRunsInMemory<command::LockSession> = true;
template <>
constexpr bool kRunsInMemory<command::GetPassphraseData> = true;
template <>
constexpr bool kRunsInMemory<command::VerifyIdentity> = true;
template <>
constexpr bool kRunsInMemory<command::GetVerificationFingerprint> = true;
template <>
constexpr bool kRunsInMemory<command::GetMetadata> = true;
template <>
constexpr bool kRunsInMemory<command::GetPasswordCounter> = true;
template <>
constexpr bool kRunsInMemory<command::GetUsernameRegistry> = true;
template <>
constexpr bool kRunsInMemory<command::GetSiteUsernames> = true;
template <>
constexpr bool kRunsInMemory<command::GetSsoAssociation> = true;
template <>
constexpr bool kRunsInMemory<command::GetTotpCode> = true;
template <>
constexpr bool kRunsInMemory<command::ListTotpAccounts> = true;
template <>
constexpr bool kRunsInMemory<command::ValidateTotpSetup> = true;
template <>
constexpr bool kRunsInMemory<command::HasTotpConfig> = true;
template <>
constexpr bool kRunsInMemory<command::ParseOtpauthUri> = true;
template <>
constexpr bool kRunsInMemory<command::GetSyncState> = true;

}  // namespace

EnclaveResponse dispatch_command(EnclaveCommand command, EnclaveStorage& storage) {
  return std::visit([&storage](auto& c) -> EnclaveResponse { return handle(c, storage); }, command);
}

bool may_block(const EnclaveCommand& command) {
  return std::visit([](const auto& c) { return !kRunsInMemory<std::remove_cvref_t<decltype(c)>>; }, command);
}

}  // namespace hollistern::enclave
