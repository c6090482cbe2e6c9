// Readers and writers of the application's protocol records, each driven by one member table.
#include "enclave_client/records.h"

#include <array>
#include <tuple>
#include <utility>

#include "enclave_client/wire_members.h"
#include "hollistern/json_record.h"

namespace hollistern::app {

namespace {

using json::Presence;
using wire::member;

constexpr std::array<std::string_view, 3> kTotpAlgorithmNames{"SHA1", "SHA256", "SHA512"};
constexpr std::array<std::string_view, 3> kStorageTierNames{"Tpm2", "OsKeychain", "SoftwareOnly"};
constexpr std::array<std::string_view, 3> kStorageTierDisplay{"TPM2", "OS Keychain", "Software"};

// Missing members take the record's initial values; the templates have none to give. In the array
// form a shorter array leaves the later members at their defaults too.
constexpr auto kPassphraseDataMembers = std::tuple{
    member("isbn", &PassphraseData::isbn, Presence::Default),
    member("page1", &PassphraseData::page1, Presence::Default),
    member("page2", &PassphraseData::page2, Presence::Default),
    member("template1", &PassphraseData::template1),
    member("template2", &PassphraseData::template2),
    member("default_username", &PassphraseData::default_username, Presence::Default),
    member("password_length", &PassphraseData::password_length, Presence::Default),
    member("author_first", &PassphraseData::author_first, Presence::Default),
    member("author_surname", &PassphraseData::author_surname, Presence::Default),
};

constexpr auto kSiteMetadataMembers = std::tuple{
    member("flags", &SiteMetadata::flags),
    member("length_override", &SiteMetadata::length_override, Presence::Default),
    member("allowed_symbols", &SiteMetadata::allowed_symbols, Presence::Default),
    member("username_ids", &SiteMetadata::username_ids),
    member("usernames", &SiteMetadata::usernames),
};

constexpr auto kTotpAccountMembers = std::tuple{
    member("site", &TotpAccount::site),         member("username", &TotpAccount::username),
    member("issuer", &TotpAccount::issuer),     member("account", &TotpAccount::account),
    member("algorithm", &TotpAccount::algorithm), member("digits", &TotpAccount::digits),
    member("period", &TotpAccount::period),
};

constexpr auto kTotpConfigMembers = std::tuple{
    member("secret", &TotpConfig::secret), member("algorithm", &TotpConfig::algorithm),
    member("digits", &TotpConfig::digits), member("period", &TotpConfig::period),
    member("issuer", &TotpConfig::issuer), member("account", &TotpConfig::account),
};

constexpr auto kPasskeyAccountMembers = std::tuple{
    member("credential_id", &PasskeyAccount::credential_id),
    member("rp_id", &PasskeyAccount::rp_id),
    member("user_handle", &PasskeyAccount::user_handle),
    member("username", &PasskeyAccount::username),
    member("version", &PasskeyAccount::version),
    member("counter", &PasskeyAccount::counter),
    member("created_at", &PasskeyAccount::created_at),
    member("last_used_at", &PasskeyAccount::last_used_at),
};

constexpr auto kSyncDocumentMembers = std::tuple{
    member("doc_uuid", &SyncDocument::doc_uuid),   member("encrypted_data", &SyncDocument::encrypted_data),
    member("hlc_timestamp", &SyncDocument::hlc_timestamp), member("node_id", &SyncDocument::node_id),
    member("version", &SyncDocument::version),     member("deleted", &SyncDocument::deleted),
};

// The registry's wire form: its pairs in array order, before they become a map.
struct RegistryHelper {
  std::vector<std::pair<std::uint8_t, std::string>> usernames;
};
constexpr auto kRegistryHelperMembers = std::tuple{
    wire::Member<RegistryHelper, decltype(RegistryHelper::usernames)>{
        "usernames", &RegistryHelper::usernames, Presence::Required, &json::read_id_name_pairs},
};

json::Value bytes_value(const Bytes& bytes) {
  json::Array elements;
  elements.reserve(bytes.size());
  for (std::uint8_t b : bytes) elements.push_back(json::Value::unsigned_integer(b));
  return json::Value::array(std::move(elements));
}

json::Value strings_value(const std::vector<std::string>& texts) {
  json::Array elements;
  elements.reserve(texts.size());
  for (const std::string& t : texts) elements.push_back(json::Value::string(t));
  return json::Value::array(std::move(elements));
}

template <class E, std::size_t N>
Result<E> enum_from_json(const json::Value& v, const std::array<std::string_view, N>& names) {
  auto index = json::read_enum(v, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) {
  return kTotpAlgorithmNames[static_cast<std::size_t>(algorithm)];
}
std::string_view storage_tier_name(StorageTier tier) { return kStorageTierNames[static_cast<std::size_t>(tier)]; }
std::string_view storage_tier_display(StorageTier tier) {
  return kStorageTierDisplay[static_cast<std::size_t>(tier)];
}

Result<TotpAlgorithm> totp_algorithm_from_json(const json::Value& v) {
  return enum_from_json<TotpAlgorithm>(v, kTotpAlgorithmNames);
}
Result<StorageTier> storage_tier_from_json(const json::Value& v) {
  return enum_from_json<StorageTier>(v, kStorageTierNames);
}
json::Value totp_algorithm_to_json(TotpAlgorithm algorithm) {
  return json::Value::string(std::string(totp_algorithm_name(algorithm)));
}

Result<PassphraseData> passphrase_data_from_json(const json::Value& v) {
  static const wire::RecordReader<PassphraseData> reader("PassphraseData", kPassphraseDataMembers);
  return reader.read(v);
}
Result<SiteMetadata> site_metadata_from_json(const json::Value& v) {
  static const wire::RecordReader<SiteMetadata> reader("SiteMetadata", kSiteMetadataMembers);
  return reader.read(v);
}
Result<TotpAccount> totp_account_from_json(const json::Value& v) {
  static const wire::RecordReader<TotpAccount> reader("TotpAccount", kTotpAccountMembers);
  return reader.read(v);
}
Result<TotpConfig> totp_config_from_json(const json::Value& v) {
  static const wire::RecordReader<TotpConfig> reader("TotpConfig", kTotpConfigMembers);
  return reader.read(v);
}
Result<PasskeyAccount> passkey_account_from_json(const json::Value& v) {
  static const wire::RecordReader<PasskeyAccount> reader("PasskeyAccount", kPasskeyAccountMembers);
  return reader.read(v);
}
Result<SyncDocument> sync_document_from_json(const json::Value& v) {
  static const wire::RecordReader<SyncDocument> reader("SyncDocument", kSyncDocumentMembers);
  return reader.read(v);
}

Result<UsernameRegistry> username_registry_from_json(const json::Value& v) {
  static const wire::RecordReader<RegistryHelper> reader("Helper", kRegistryHelperMembers);
  auto helper = reader.read(v);
  if (!helper) return std::unexpected(std::move(helper.error()));
  UsernameRegistry registry;
  for (auto& [id, name] : helper->usernames) registry.insert_or_assign(id, std::move(name));
  return registry;
}

Result<std::vector<SyncDocument>> read_sync_document_list_content(const json::Value& v) {
  return wire::Codec<std::vector<SyncDocument>>::read(v);
}

void write_passphrase_data(json::Writer& w, const PassphraseData& data) {
  w.begin_object();
  wire::write_members(w, data, kPassphraseDataMembers);
  w.end_object();
}

json::Value site_metadata_to_json(const SiteMetadata& metadata) {
  json::Object members;
  members.push_back({"flags", json::Value::unsigned_integer(metadata.flags)});
  if (metadata.length_override) {
    members.push_back({"length_override", json::Value::unsigned_integer(*metadata.length_override)});
  }
  if (metadata.allowed_symbols) {
    members.push_back({"allowed_symbols", json::Value::string(*metadata.allowed_symbols)});
  }
  members.push_back({"username_ids", bytes_value(metadata.username_ids)});
  members.push_back({"usernames", strings_value(metadata.usernames)});
  return json::Value::object(std::move(members));
}

void write_site_metadata(json::Writer& w, const SiteMetadata& metadata) { w.value(site_metadata_to_json(metadata)); }

json::Value passkey_account_to_json(const PasskeyAccount& account) {
  return json::Value::object({
      {"credential_id", bytes_value(account.credential_id)},
      {"rp_id", json::Value::string(account.rp_id)},
      {"user_handle", bytes_value(account.user_handle)},
      {"username", json::Value::string(account.username)},
      {"version", json::Value::unsigned_integer(account.version)},
      {"counter", json::Value::unsigned_integer(account.counter)},
      {"created_at", json::Value::unsigned_integer(account.created_at)},
      {"last_used_at", json::Value::unsigned_integer(account.last_used_at)},
  });
}

void write_sync_document(json::Writer& w, const SyncDocument& document) {
  w.begin_object();
  wire::write_members(w, document, kSyncDocumentMembers);
  w.end_object();
}

void write_sync_documents_entry(json::Writer& w, std::span<const SyncDocument> documents) {
  w.key("documents").begin_array();
  for (const SyncDocument& d : documents) write_sync_document(w, d);
  w.end_array();
}

}  // namespace hollistern::app
