// The sync tracker: what changed in the extension's stored data since its last synchronisation (the
// configuration, sites by index, deleted sites), with the time and count of synchronisations. One per
// host process, held in memory and saved as JSON under the kind "Hollistern-SyncTracker".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "keyring_storage/keyring_storage.h"
#include "messaging/records.h"
#include "messaging/utc_time.h"

namespace hollistern::host {

// The saved tracker stays within half a reply, so retrieve_sync_tracker always fits one frame.
inline constexpr std::size_t kMaxSavedTrackerSize = 524288;
inline constexpr std::string_view kTrackerFullText = "Sync tracker full (at most 524288 bytes)";

// A bit per site index, eight to a byte, the first bit of each byte its most significant; bits of the
// last byte beyond the length are always clear.
class SiteBitmap {
 public:
  SiteBitmap() = default;
  // `bytes` give 8 bits each; a smaller `bits` cuts the vector there, a larger one is ignored.
  static SiteBitmap from_bytes(std::vector<std::uint8_t> bytes, std::uint64_t bits);

  std::uint64_t size() const { return bits_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  bool test(std::uint64_t index) const;
  // Grows to index + 1 bits when shorter, then sets the bit.
  void set(std::uint64_t index);
  void clear_all();
  std::uint64_t count() const;

  bool operator==(const SiteBitmap&) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bits_ = 0;
};

struct DeletedSite {
  std::string site;
  std::string username;
  bool operator==(const DeletedSite&) const = default;
};

}  // namespace hollistern::host

// [[bytes...], bits], read with the rules of a two-element tuple.
template <>
struct hollistern::json::Codec<hollistern::host::SiteBitmap> {
  static Result<host::SiteBitmap> read(const Value& v);
  static void write(Writer& w, const host::SiteBitmap& bitmap);
};
// [site, username].
template <>
struct hollistern::json::Codec<hollistern::host::DeletedSite> {
  static Result<host::DeletedSite> read(const Value& v);
  static void write(Writer& w, const host::DeletedSite& entry);
};

namespace hollistern::host {

struct SyncTracker {
  bool config_dirty = false;
  SiteBitmap site_dirty_bitmap;
  std::vector<DeletedSite> deleted_sites;  // in the order of marking
  std::uint64_t last_sync = 0;  // seconds since 1970, of creation or the last clear
  std::uint32_t sync_version = 0;  // clears since creation
  HOLLISTERN_JSON(SyncTracker, config_dirty, site_dirty_bitmap, deleted_sites, last_sync, sync_version)
};

}  // namespace hollistern::host
HOLLISTERN_HOST_RECORD_CODEC(hollistern::host::SyncTracker);

namespace hollistern::host {

// A new tracker: nothing dirty, last_sync now, version 0.
SyncTracker sync_tracker_new(const WallClock& clock);

void mark_config_dirty(SyncTracker& tracker);
// Fail with kTrackerFullText, changing nothing, when the saved tracker would outgrow
// kMaxSavedTrackerSize; the size is judged before anything grows.
Status mark_site_dirty(SyncTracker& tracker, std::uint64_t index);
Status mark_site_deleted(SyncTracker& tracker, std::string site, std::string username);
void clear_site_bits(SyncTracker& tracker);
// After a synchronisation: nothing dirty or deleted (the bitmap keeps its length), last_sync now,
// the version one higher (wrapping to 0).
void clear_sync_state(SyncTracker& tracker, const WallClock& clock);
std::uint64_t dirty_site_count(const SyncTracker& tracker);
std::uint64_t deleted_site_count(const SyncTracker& tracker);

// The saved form: compact, keys in declaration order.
std::string write_sync_tracker(const SyncTracker& tracker);
Result<SyncTracker> read_sync_tracker_text(std::string_view text);

// Stores the tracker under the user's "Hollistern-SyncTracker" entry. A failure is written as the
// error record "Failed to save sync tracker: {}" and returned; the tracker in memory is unchanged.
StorageResult<void> save_sync_tracker(KeyStore& store, std::string_view user, const SyncTracker& tracker);
// The stored tracker, or a new one when none is stored, the key store fails or the text does not
// read as a tracker; nothing is reported.
SyncTracker load_sync_tracker(KeyStore& store, std::string_view user, const WallClock& clock);

}  // namespace hollistern::host
