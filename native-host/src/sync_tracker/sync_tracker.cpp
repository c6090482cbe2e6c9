// The tracker's record, its operations and its place in the key store.
#include "sync_tracker/sync_tracker.h"

#include <bit>
#include <utility>

#include "diagnostics/host_log.h"

namespace hollistern::host {
namespace {

// The expected-shape words given to both the wrong-kind and the wrong-length errors of read_pair.
constexpr std::string_view kPair = "a tuple of size 2";

// Index 0 gives 0x80 and index 7 gives 0x01; index 10 is bit 2 of its byte, so 0x20.
std::uint8_t mask_of(std::uint64_t index) { return static_cast<std::uint8_t>(0x80u >> (index % 8)); }

// Starts at one because 0 is still written as one character; 128 passes the loop twice and gives
// 3.
std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// A two-element tuple, refused as a tuple of another length or kind: each element is read as it is
// reached, so the first fault met is the one reported.
template <class First, class Second>
Result<std::pair<First, Second>> read_pair(const json::Value& v, Result<First> (*first)(const json::Value&),
                                           Result<Second> (*second)(const json::Value&)) {
  if (v.kind() != json::Kind::Array) return fail(json::invalid_type(v, kPair));
  const json::Array& items = v.as_array();
  if (items.empty()) return fail(json::invalid_length(0, kPair));
  auto a = first(items[0]);
  if (!a) return std::unexpected(std::move(a.error()));
  if (items.size() < 2) return fail(json::invalid_length(1, kPair));
  auto b = second(items[1]);
  if (!b) return std::unexpected(std::move(b.error()));
  // An excess length is judged last, so an array of three whose second element is malformed
  // reports that element and not its length.
  if (items.size() > 2) return fail(json::invalid_length(items.size(), kPair));
  return std::pair{std::move(*a), std::move(*b)};
}

}  // namespace

SiteBitmap SiteBitmap::from_bytes(std::vector<std::uint8_t> bytes, std::uint64_t bits) {
  SiteBitmap bitmap;
  const std::uint64_t available = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Clamping to the bits really present comes first: it keeps the rounding below from overflowing
  // and makes the resize a cut, not a growth. Two bytes with `bits` 20 give 16; with `bits` 10
  // they give 10.
  bitmap.bits_ = bits < available ? bits : available;
  bytes.resize(static_cast<std::size_t>((bitmap.bits_ + 7) / 8));
  // Clears the unused low bits: 10 bits leave two in the last byte, so the mask is 0xC0. The guard
  // matters twice: at 0 bits there is no last byte, and at a multiple of 8 the shift by 8 would
  // wipe a full byte.
  if (bitmap.bits_ % 8 != 0) bytes.back() &= static_cast<std::uint8_t>(0xFFu << (8 - bitmap.bits_ % 8));
  bitmap.bytes_ = std::move(bytes);
  return bitmap;
}

bool SiteBitmap::test(std::uint64_t index) const {
  // The length is tested before the byte is indexed, so an index past the end reads as clear.
  return index < bits_ && (bytes_[static_cast<std::size_t>(index / 8)] & mask_of(index)) != 0;
}

void SiteBitmap::set(std::uint64_t index) {
  if (index >= bits_) {
    bits_ = index + 1;
    // Bits gained on the way are clear, because the old tail bits already were. Setting index 8 on
    // a 3-bit map gives 9 bits in two bytes; index 5 would stay within the first byte.
    bytes_.resize(static_cast<std::size_t>(index / 8 + 1), 0);
  }
  bytes_[static_cast<std::size_t>(index / 8)] |= mask_of(index);
}

void SiteBitmap::clear_all() {
  for (std::uint8_t& b : bytes_) b = 0;
}

std::uint64_t SiteBitmap::count() const {
  std::uint64_t n = 0;
  // Counting whole bytes is right only while the bits past the length stay clear, which from_bytes
  // and set keep true.
  for (std::uint8_t b : bytes_) n += static_cast<std::uint64_t>(std::popcount(b));
  return n;
}

SyncTracker sync_tracker_new(const WallClock& clock) {
  SyncTracker tracker;
  tracker.last_sync = unix_time_now(clock);
  return tracker;
}

void mark_config_dirty(SyncTracker& tracker) { tracker.config_dirty = true; }

// Works out the length of the future JSON by adjusting the present one, without growing a copy. On
// an empty bitmap "[[],0]", index 10 leads to "[[0,32],11]": four characters for the bytes and one
// for the longer bit count.
Status mark_site_dirty(SyncTracker& tracker, std::uint64_t index) {
  const SiteBitmap& bitmap = tracker.site_dirty_bitmap;
  const std::vector<std::uint8_t>& bytes = bitmap.bytes();
  // Every byte takes at least two characters ("0,"), so an index this far out can never fit; it is
  // refused before any arithmetic on it.
  if (index / 8 >= kMaxSavedTrackerSize) return fail(std::string(kTrackerFullText));
  const auto byte = static_cast<std::size_t>(index / 8);
  // The whole tracker is written out for this length, so the cost of a mark rises with the
  // tracker's size.
  std::size_t grown = write_sync_tracker(tracker).size();
  if (byte < bytes.size()) {
    // Only the digits of one byte change: 1 becoming 129 adds two characters, 128 becoming 192
    // adds none.
    grown = grown - decimal_digits(bytes[byte]) + decimal_digits(bytes[byte] | mask_of(index));
  } else {
    // New clear bytes ("0" each), the last one holding the bit, with a comma before each but a first.
    const std::size_t added = byte + 1 - bytes.size();
    grown += (added - 1) + decimal_digits(mask_of(index)) + (bytes.empty() ? added - 1 : added);
  }
  // The bit count is part of the saved text too; going from 9 bits to 10 costs one more digit.
  if (index >= bitmap.size()) grown = grown - decimal_digits(bitmap.size()) + decimal_digits(index + 1);
  if (grown > kMaxSavedTrackerSize) return fail(std::string(kTrackerFullText));
  tracker.site_dirty_bitmap.set(index);
  return {};
}

Status mark_site_deleted(SyncTracker& tracker, std::string site, std::string username) {
  // The entry is written by the JSON string writer, so escaped characters count at their written
  // length. The text must match what the DeletedSite codec writes, or the size check drifts from
  // the real size.
  std::string pair = "[";
  json::append_string(pair, site);
  pair += ',';
  json::append_string(pair, username);
  pair += ']';
  // The extra one is the comma before an entry that is not the first. Both strings are measured
  // before they are moved into the list.
  const std::size_t grown = write_sync_tracker(tracker).size() + pair.size() + (tracker.deleted_sites.empty() ? 0 : 1);
  if (grown > kMaxSavedTrackerSize) return fail(std::string(kTrackerFullText));
  tracker.deleted_sites.push_back(DeletedSite{std::move(site), std::move(username)});
  return {};
}

void clear_site_bits(SyncTracker& tracker) { tracker.site_dirty_bitmap.clear_all(); }

// Changes the tracker in memory; the stored copy stays as it was until save_sync_tracker is
// called.
void clear_sync_state(SyncTracker& tracker, const WallClock& clock) {
  tracker.config_dirty = false;
  tracker.site_dirty_bitmap.clear_all();
  tracker.deleted_sites.clear();
  tracker.last_sync = unix_time_now(clock);
  tracker.sync_version += 1;  // unsigned: 4294967295 wraps to 0
}

std::uint64_t dirty_site_count(const SyncTracker& tracker) { return tracker.site_dirty_bitmap.count(); }

std::uint64_t deleted_site_count(const SyncTracker& tracker) { return tracker.deleted_sites.size(); }

std::string write_sync_tracker(const SyncTracker& tracker) { return std::string(json::to_json(tracker).view()); }

Result<SyncTracker> read_sync_tracker_text(std::string_view text) { return read_json_text<SyncTracker>(text); }

StorageResult<void> save_sync_tracker(KeyStore& store, std::string_view user, const SyncTracker& tracker) {
  auto saved = store_sync_tracker_blob(store, user, write_sync_tracker(tracker));
  if (!saved) log_error("Failed to save sync tracker: {}", fmt_storage_error(saved.error()));
  return saved;
}

SyncTracker load_sync_tracker(KeyStore& store, std::string_view user, const WallClock& clock) {
  auto text = load_sync_tracker_blob(store, user);
  // Two separate cases: the key store failed, or it answered that nothing is stored.
  if (!text || !*text) return sync_tracker_new(clock);
  auto tracker = read_sync_tracker_text(**text);
  if (!tracker) return sync_tracker_new(clock);
  return std::move(*tracker);
}

}  // namespace hollistern::host

namespace hollistern::json {

Result<host::SiteBitmap> Codec<host::SiteBitmap>::read(const Value& v) {
  auto pair = host::read_pair(v, read_bytes, read_usize);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // from_bytes also normalises what was stored: [[255],3] becomes the byte 224 with 3 bits, and
  // [[255],20] is held to 8 bits.
  return host::SiteBitmap::from_bytes(std::move(pair->first), pair->second);
}

void Codec<host::SiteBitmap>::write(Writer& w, const host::SiteBitmap& bitmap) {
  // mark_site_dirty predicts the length of exactly this form, so a change here needs the same
  // change in its arithmetic.
  w.begin_array().bytes(bitmap.bytes()).unsigned_integer(bitmap.size()).end_array();
}

Result<host::DeletedSite> Codec<host::DeletedSite>::read(const Value& v) {
  auto pair = host::read_pair(v, read_string, read_string);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return host::DeletedSite{std::move(pair->first), std::move(pair->second)};
}

void Codec<host::DeletedSite>::write(Writer& w, const host::DeletedSite& entry) {
  w.begin_array().string(entry.site).string(entry.username).end_array();
}

}  // namespace hollistern::json
