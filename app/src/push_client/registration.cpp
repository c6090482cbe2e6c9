// The push registration's key-store entry.
#include "push_client/registration.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "hollistern/codec.h"
#include "hollistern/keystore.h"
#include "hollistern/text.h"

namespace hollistern::app::push_client {
namespace {

// Keeps the push registration as one text in the key store and turns it back into a record,
// reporting key store failures under fixed messages with the cause attached. new_push_config only
// builds a record; save_push_config is what stores it. Where finding nothing would decide what
// happens to an identity, in delete_push_config and read_adoptable_config, entry_present is asked
// as well, so that a locked entry does not pass for a missing one.
Result<std::optional<SecretBuffer>> read_entry() { return keystore::read(kKeyStoreService, kPushConfigEntry); }

// Whether an entry exists that the key store would not hand out (its collection is locked).
Result<bool> entry_present() { return keystore::exists(kKeyStoreService, kPushConfigEntry); }

std::optional<std::string> host_name() {
  // Zero-filled, with the last byte kept from gethostname, so the text is terminated even if the
  // name fills the rest.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return std::string(name.data());
}

}  // namespace

Result<PushConfig> new_push_config(std::string device_name, std::string server_url, std::uint64_t now) {
  auto device_id = codec::random_uuid();
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  PushConfig config;
  config.device_id = std::move(*device_id);
  config.device_name = std::move(device_name);
  config.server_url = std::move(server_url);
  config.registered_at = now;
  // The lifetime is 31,536,000 s, so a registration made at 1,700,000,000 expires at
  // 1,731,536,000.
  config.expires_at = now + kRegistrationLifetimeSeconds;
  return config;
}

std::string device_name_for_host(std::optional<std::string_view> host) {
  // The system does not promise UTF-8 in a host name. The presence test must come first, since the
  // second operand dereferences `host`.
  const bool usable = host && text::is_valid_utf8(*host);
  return fmt::format(fmt::runtime(kDefaultDeviceName), usable ? *host : kUnknownHostName);
}

// The host name converts to a view of a temporary string, which lives until the call has built its
// own result.
std::string default_device_name() { return device_name_for_host(host_name()); }

Result<PushConfig> load_push_config() {
  auto text = read_entry();
  if (!text) return fail(std::string(kOpenEntryFailed), std::move(text.error()));
  if (!*text) return fail(std::string(kNoPushConfig));
  auto config = read_push_config((*text)->view());
  if (!config) return fail(std::string(kDeserializeFailed), std::move(config.error()));
  return config;
}

Status save_push_config(const PushConfig& config) {
  // The text includes the registration token, hence the SecretString; it must outlive the write,
  // which borrows a view of it.
  const SecretString text = write_push_config(config);
  if (auto written = keystore::write(kKeyStoreService, kPushConfigEntry, text.view()); !written) {
    return fail(std::string(kSaveFailed), std::move(written.error()));
  }
  return {};
}

Status delete_push_config() {
  auto removed = keystore::remove(kKeyStoreService, kPushConfigEntry);
  if (!removed) return fail(std::string(kDeleteFailed), std::move(removed.error()));
  if (*removed) return {};
  // Nothing was removed: either there is no entry, or the key store keeps one it would not delete.
  auto present = entry_present();
  if (!present) return fail(std::string(kDeleteFailed), std::move(present.error()));
  if (*present) return fail(std::string(kDeleteFailed), Error("the key store keeps the entry (is it locked?)"));
  return {};
}

bool push_config_exists() {
  auto text = read_entry();
  return text && text->has_value();
}

Result<std::optional<PushConfig>> read_adoptable_config() {
  auto text = read_entry();
  if (!text) return fail(std::string(kOpenEntryFailed), std::move(text.error()));
  if (*text) {
    auto config = read_push_config((*text)->view());
    if (!config) return std::optional<PushConfig>();  // not a record: a new registration replaces it
    return std::optional<PushConfig>(std::move(*config));
  }
  // Reached when the read succeeded but returned nothing. If no entry exists, the empty result
  // below lets register_device create an identity; if one does, the error stops it from saving
  // over that entry.
  auto present = entry_present();
  if (!present) return fail(std::string(kOpenEntryFailed), std::move(present.error()));
  if (*present)
    return fail(std::string(kOpenEntryFailed), Error("the entry cannot be read (is the key store locked?)"));
  return std::optional<PushConfig>();
}

}  // namespace hollistern::app::push_client
