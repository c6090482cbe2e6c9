// Readers and writers of the application's protocol records, each driven by its member list.
#include "enclave_client/records.h"

#include <array>
#include <tuple>
#include <utility>

#include "hollistern/json_codec.h"
#include "hollistern/json_record.h"

namespace hollistern::app {

namespace {

constexpr std::array<std::string_view, 3> kStorageTierDisplay{"TPM2", "OS Keychain", "Software"};

// The registry's wire form: its pairs in array order, before they become a map. Its errors name it
// "struct Helper".
struct RegistryHelper {
  std::vector<std::pair<std::uint8_t, std::string>> usernames;

  static constexpr std::string_view kName = "Helper";
  static constexpr auto members() {
    return std::tuple{json::member("usernames", &RegistryHelper::usernames, json::Presence::Required,
                                   &json::read_id_name_pairs)};
  }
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

}  // namespace

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) { return json::wire_name(algorithm); }
std::string_view storage_tier_name(StorageTier tier) { return json::wire_name(tier); }
std::string_view storage_tier_display(StorageTier tier) {
  return kStorageTierDisplay[static_cast<std::size_t>(tier)];
}

Result<TotpAlgorithm> totp_algorithm_from_json(const json::Value& v) { return json::Codec<TotpAlgorithm>::read(v); }
Result<StorageTier> storage_tier_from_json(const json::Value& v) { return json::Codec<StorageTier>::read(v); }
json::Value totp_algorithm_to_json(TotpAlgorithm algorithm) {
  return json::Value::string(std::string(totp_algorithm_name(algorithm)));
}

Result<PassphraseData> passphrase_data_from_json(const json::Value& v) { return json::read_described<PassphraseData>(v); }
Result<SiteMetadata> site_metadata_from_json(const json::Value& v) { return json::read_described<SiteMetadata>(v); }
Result<TotpAccount> totp_account_from_json(const json::Value& v) { return json::read_described<TotpAccount>(v); }
Result<TotpConfig> totp_config_from_json(const json::Value& v) { return json::read_described<TotpConfig>(v); }
Result<PasskeyAccount> passkey_account_from_json(const json::Value& v) { return json::read_described<PasskeyAccount>(v); }
Result<SyncDocument> sync_document_from_json(const json::Value& v) { return json::read_described<SyncDocument>(v); }

Result<UsernameRegistry> username_registry_from_json(const json::Value& v) {
  auto helper = json::read_described<RegistryHelper>(v);
  if (!helper) return std::unexpected(std::move(helper.error()));
  UsernameRegistry registry;
  for (auto& [id, name] : helper->usernames) registry.insert_or_assign(id, std::move(name));
  return registry;
}

Result<std::vector<SyncDocument>> read_sync_document_list_content(const json::Value& v) {
  return json::Codec<std::vector<SyncDocument>>::read(v);
}

void write_passphrase_data(json::Writer& w, const PassphraseData& data) {
  json::write_described(w, data);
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
  json::write_described(w, document);
}

void write_sync_documents_entry(json::Writer& w, std::span<const SyncDocument> documents) {
  w.key("documents").begin_array();
  for (const SyncDocument& d : documents) write_sync_document(w, d);
  w.end_array();
}

}  // namespace hollistern::app
