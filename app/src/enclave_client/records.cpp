// Readers and writers of the application's protocol records, each driven by its member list.
#include "enclave_client/records.h"

#include <array>
#include <tuple>
#include <utility>

#include "hollistern/json_codec.h"
#include "hollistern/json_record.h"

namespace hollistern::app {

namespace {

// Indexed by the enumerator's numeric value, so the order must follow StorageTier's declaration:
// Tpm2 is 0 and gives "TPM2", SoftwareOnly is 2 and gives "Software". Reordering the enum without
// this table would show the wrong tier.
constexpr std::array<std::string_view, 3> kStorageTierDisplay{"TPM2", "OS Keychain", "Software"};

// The registry's wire form: its pairs in array order, before they become a map. Its errors name it
// "struct Helper".
struct Helper {
  std::vector<std::pair<std::uint8_t, std::string>> usernames;
  HOLLISTERN_JSON(Helper, (usernames, Required, &json::read_id_name_pairs))
};

}  // namespace

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) { return json::wire_name(algorithm); }
std::string_view storage_tier_name(StorageTier tier) { return json::wire_name(tier); }
// The index is unchecked, so `tier` must be one of the three declared enumerators.
std::string_view storage_tier_display(StorageTier tier) { return kStorageTierDisplay[static_cast<std::size_t>(tier)]; }

Result<TotpAlgorithm> totp_algorithm_from_json(const json::Value& v) { return json::Codec<TotpAlgorithm>::read(v); }
Result<StorageTier> storage_tier_from_json(const json::Value& v) { return json::Codec<StorageTier>::read(v); }
// Built from the same wire name that totp_algorithm_from_json accepts, so the value reads back to
// the same algorithm.
json::Value totp_algorithm_to_json(TotpAlgorithm algorithm) {
  return json::Value::string(std::string(totp_algorithm_name(algorithm)));
}

Result<PassphraseData> passphrase_data_from_json(const json::Value& v) {
  return json::read_described<PassphraseData>(v);
}
Result<SiteMetadata> site_metadata_from_json(const json::Value& v) { return json::read_described<SiteMetadata>(v); }
Result<TotpAccount> totp_account_from_json(const json::Value& v) { return json::read_described<TotpAccount>(v); }
Result<TotpConfig> totp_config_from_json(const json::Value& v) { return json::read_described<TotpConfig>(v); }
Result<PasskeyAccount> passkey_account_from_json(const json::Value& v) {
  return json::read_described<PasskeyAccount>(v);
}
Result<SyncDocument> sync_document_from_json(const json::Value& v) { return json::read_described<SyncDocument>(v); }

Result<UsernameRegistry> username_registry_from_json(const json::Value& v) {
  auto helper = json::read_described<Helper>(v);
  if (!helper) return std::unexpected(std::move(helper.error()));
  UsernameRegistry registry;
  // Assigning rather than inserting lets the last duplicate win: [[1,"a"],[1,"b"]] ends as 1 to
  // "b", where a plain insert would keep "a". The names can be moved out because the helper is
  // local and dropped on return.
  for (auto& [id, name] : helper->usernames) registry.insert_or_assign(id, std::move(name));
  return registry;
}

Result<std::vector<SyncDocument>> read_sync_document_list_content(const json::Value& v) {
  return json::Codec<std::vector<SyncDocument>>::read(v);
}

void write_passphrase_data(json::Writer& w, const PassphraseData& data) { json::write_described(w, data); }

void write_sync_document(json::Writer& w, const SyncDocument& document) { json::write_described(w, document); }

// Written by hand because the registry is a map with no member list; the shape must stay the one
// Helper reads. A registry of 3 to "bob" gives {"usernames":[[3,"bob"]]}, with ids ascending.
void write_username_registry(json::Writer& w, const UsernameRegistry& registry) {
  w.begin_object().key("usernames").begin_array();
  for (const auto& [id, name] : registry) w.begin_array().unsigned_integer(id).string(name).end_array();
  w.end_array().end_object();
}

// Writes only a key and its value, so the caller must already have an object open in `w` and must
// close it afterwards. An empty span still gives "documents":[].
void write_sync_documents_entry(json::Writer& w, std::span<const SyncDocument> documents) {
  w.key("documents").begin_array();
  for (const SyncDocument& d : documents) write_sync_document(w, d);
  w.end_array();
}

}  // namespace hollistern::app
