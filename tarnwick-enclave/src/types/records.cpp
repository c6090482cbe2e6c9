// The named entry points of the daemon's records and the username registry's pair form, which is
// the one record whose JSON shape is not its member list.
#include "types/records.h"

namespace hollistern::enclave {

SecretString write_site_metadata(const SiteMetadata& metadata) { return json::to_json(metadata); }

SecretString write_passkey_credential(const PasskeyCredential& credential) { return json::to_json(credential); }

Result<PasskeyCredential> read_passkey_credential(std::string_view text) {
  return json::from_json_text<PasskeyCredential>(text);
}

PasskeyCredential clone_passkey_credential(const PasskeyCredential& credential) { return credential; }

SecretString write_username_registry(const std::map<std::uint8_t, std::string>& registry) {
  // Wrapping the map, which copies it, selects the pair-form codec below: {1: "ann"} becomes
  // {"usernames":[[1,"ann"]]}.
  return json::to_json(UsernameRegistry{registry});
}

}  // namespace hollistern::enclave

namespace hollistern::json {

using enclave::UsernameRegistry;

namespace {

constexpr std::string_view kRegistryRecord = "struct UsernameRegistry";

const json::Field<UsernameRegistry> kRegistryFields[] = {
    {"usernames", json::Presence::Required,
     [](const json::Value& v, UsernameRegistry& registry) -> Status {
       // The whole array is read before the first insert, so a bad pair leaves the registry
       // untouched.
       auto pairs = json::read_id_name_pairs(v);
       if (!pairs) return std::unexpected(std::move(pairs.error()));
       // With insert_or_assign, the pairs [3,"ann"], [3,"bob"] leave "bob" under 3; emplace would
       // keep "ann".
       for (auto& [id, name] : *pairs) registry.usernames.insert_or_assign(id, std::move(name));
       return {};
     }},
};

}  // namespace

Result<UsernameRegistry> Codec<UsernameRegistry>::read(const json::Value& v) {
  // Built on the first call and reused afterwards; the element count comes from the field table,
  // so it follows when a field is added.
  static const json::RecordNames names{std::string(kRegistryRecord),
                                       json::with_elements(kRegistryRecord, std::size(kRegistryFields))};
  return json::read_record<UsernameRegistry>(v, kRegistryFields, names);
}

void Codec<UsernameRegistry>::write(json::Writer& w, const UsernameRegistry& registry) {
  // This key must stay equal to the one in kRegistryFields, or written registries could not be
  // read back.
  w.begin_object().key("usernames").begin_array();
  // The map iterates by ascending id, so equal registries give identical text whatever the
  // insertion order.
  for (const auto& [id, name] : registry.usernames) w.begin_array().unsigned_integer(id).string(name).end_array();
  w.end_array().end_object();
}

}  // namespace hollistern::json
