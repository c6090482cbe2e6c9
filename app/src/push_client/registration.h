// The device's push registration in the key store: one entry "push_config" of service "hollistern"
// per user, holding the record's compact JSON text, written whole and read whole. Registration is
// local: nothing here talks to the push service. Every call blocks on the key store and never runs
// on the GTK main thread; none writes a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "push_client/messages.h"

namespace hollistern::app::push_client {

inline constexpr std::string_view kKeyStoreService = "hollistern";
inline constexpr std::string_view kPushConfigEntry = "push_config";
// A new registration is good for 365 days of 86,400 s.
inline constexpr std::uint64_t kRegistrationLifetimeSeconds = 365ULL * 86'400;
inline constexpr std::string_view kDefaultDeviceName = "Hollistern Desktop - {}";
inline constexpr std::string_view kUnknownHostName = "Unknown";

inline constexpr std::string_view kOpenEntryFailed = "Failed to create keyring entry for push config";
inline constexpr std::string_view kNoPushConfig = "No push config found in keyring";
inline constexpr std::string_view kDeserializeFailed = "Failed to deserialize push config";
inline constexpr std::string_view kSaveFailed = "Failed to save push config to keyring";
inline constexpr std::string_view kDeleteFailed = "Failed to delete push config from keyring";

// A fresh record: a random (version 4) device id, the given name and endpoint, an empty token,
// registered `now` (Unix seconds) and expiring kRegistrationLifetimeSeconds later. Stores nothing;
// fails only when the system's random source does.
Result<PushConfig> new_push_config(std::string device_name, std::string server_url, std::uint64_t now);

// "Hollistern Desktop - {host name}", the host name as the system reports it, or "Unknown" in its
// place when it cannot be read or is not UTF-8.
std::string default_device_name();
// The same for a given host name (nothing: unreadable).
std::string device_name_for_host(std::optional<std::string_view> host_name);

// The stored record. Fails with kOpenEntryFailed (the key store cannot be read), kNoPushConfig (no
// entry) or kDeserializeFailed (the text is not a whole record); the cause stays chained.
Result<PushConfig> load_push_config();
// Writes the record in place of any earlier one; fails with kSaveFailed.
Status save_push_config(const PushConfig& config);
// Removes the entry; success also when there was none. Fails with kDeleteFailed when the key store
// cannot be asked or the entry is still there afterwards (a locked collection keeps its items).
Status delete_push_config();
// Whether the entry can be read, its text unparsed: false for a missing entry and for a key store
// that cannot be read.
bool push_config_exists();

// What a registration may adopt: the stored record, or nothing when there is none to adopt (no
// entry, or a text that is not a record, which a new registration then replaces). Fails with
// kOpenEntryFailed when the key store cannot be read, an entry that is present but locked included,
// so that an identity the key store still holds is never replaced.
Result<std::optional<PushConfig>> read_adoptable_config();

}  // namespace hollistern::app::push_client
