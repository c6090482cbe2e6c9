// The application's PIN: six digits made of the two set-up page numbers, kept as an Argon2id PHC
// string in the key-store entry "pin-hash" (which the daemon writes and reads too), and the record
// of failed checks in "pin-failure-counter" from which the tiered cooldowns and the block follow.
// The module keeps nothing in memory: each operation reads and writes its entries afresh. Every
// call is synchronous and talks to the key store: never call from the GUI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hollistern/clock.h"
#include "hollistern/enclave_locations.h"
#include "hollistern/error.h"
#include "hollistern/json_codec.h"
#include "hollistern/pin_pages.h"

namespace hollistern::app::pin {

inline constexpr std::string_view kPinHashEntry = enclave_locations::kPinHashEntry;
inline constexpr std::string_view kFailureRecordEntry = "pin-failure-counter";
inline constexpr std::size_t kPinLength = kPinDigits;
// From this many failures on, PIN entry is blocked whatever the time.
inline constexpr std::uint32_t kBlockedFailureCount = 20;

// ---- Errors ----------------------------------------------------------------------------------

enum class PinErrorKind { InvalidFormat, Storage, Argon2 };

// The module's error: a kind and, for Storage and Argon2, the text it carries.
struct PinError {
  PinErrorKind kind;
  std::string detail;

  // "Invalid PIN format", "PIN storage error: {detail}" or "Argon2 error: {detail}".
  std::string display() const;
  // An Error of kind PinError whose text is the display text.
  Error to_error() const { return Error(display(), ErrorKind::PinError); }
};
template <class T>
using PinResult = std::expected<T, PinError>;

// The carried texts of Storage.
inline constexpr std::string_view kNotSetUp = "PIN not set up yet";

// ---- The failure record ----------------------------------------------------------------------

// Failed checks since the record was last emptied, and the end of the latest cooldown in seconds
// since the Unix epoch. Stored as compact JSON with the two keys in this order.
struct PinFailureRecord {
  std::uint32_t failure_count = 0;
  std::optional<std::uint64_t> locked_until_unix;
  HOLLISTERN_JSON(PinFailureRecord, failure_count, locked_until_unix)
};

// The count that an entry which exists but does not parse stands for: the right PIN still unlocks
// (and empties the record), the next wrong one blocks. A damaged record must never lift a block.
inline constexpr std::uint32_t kDamagedRecordFailures = kBlockedFailureCount - 1;

// The record: the empty one when the entry is missing, kDamagedRecordFailures with no end time when
// it exists but does not read as a record. Fails with Storage "Keyring entry: {cause}" when the key
// store cannot be read, so that a key-store failure never lifts a lockout.
PinResult<PinFailureRecord> load_failure_record();
// Writes the record whole. Fails with Storage "Keyring write: {cause}".
PinResult<void> save_failure_record(const PinFailureRecord& record);

// ---- Lockout tiers ---------------------------------------------------------------------------

struct LockoutTier {
  std::uint64_t cooldown_seconds;
  std::string_view label;
};
// The tier of a failure count: 1 to 4 failures 5 s, 5 to 9 30 s, 10 to 14 300 s, 15 to 19 1800 s,
// 20 and more 7200 s. A count of 0 takes the first tier's label.
LockoutTier tier_for(std::uint32_t failure_count);

// "Too many failed attempts ({count} total). Try again in {wait}. [{tier label}]".
std::string lockout_message(std::uint32_t failure_count, std::uint64_t remaining_seconds);

// "{n} second(s)", "{minutes rounded up} minute(s)" from 60 s, "{hours rounded up} hour(s)" from
// 3600 s; the plural follows the exact seconds.
std::string format_duration(std::uint64_t seconds);

struct Allowed {};
struct Locked {
  std::string message;
  std::uint64_t remaining_seconds;
};
struct Blocked {};
using PinLockoutStatus = std::variant<Allowed, Locked, Blocked>;

// The lockout that `record` imposes: Blocked from kBlockedFailureCount failures on; Locked while the end
// time lies after now (whole Unix seconds of `clock`); else Allowed.
PinLockoutStatus lockout_of(const PinFailureRecord& record, const Clock& clock);
// lockout_of the stored record. Never writes. Fails with the record's read failure.
PinResult<PinLockoutStatus> check_pin_lockout(const Clock& clock);
// Counts one failure: the count one higher (saturating), the end time now plus the new count's
// cooldown, the line "[PinManager] Failure #{} — {} applied [{}]" on standard error, and the
// record saved. Fails with the read or the save failure.
PinResult<void> record_pin_failure(const Clock& clock);

// ---- The PIN ---------------------------------------------------------------------------------

// Whether the text is exactly six ASCII digits.
bool is_well_formed(std::string_view pin);
// Whether "pin-hash" holds an Argon2id PHC string: false when it is missing or holds anything else.
// Fails with Storage "Keyring entry: {cause}" when the key store cannot be read.
PinResult<bool> is_pin_setup();
// Makes page 1 and page 2, each zero-padded to three digits, the PIN: hashes it under a fresh salt
// and replaces "pin-hash". InvalidFormat when either page is above 999; Argon2 with the library's
// text; Storage "Keyring write: {cause}". Leaves the failure record alone.
PinResult<void> setup_pin(std::uint32_t page1, std::uint32_t page2);
// Whether `pin` matches the stored hash; neither reads nor changes the failure record.
// InvalidFormat unless six ASCII digits (checked before the key store is touched); Storage
// "Key store could not be read: {cause}" when the key store cannot be read, "PIN not set up yet"
// without a hash;
// Argon2 "Cannot parse stored hash: {reason}" when the entry is no PHC string. A verification that
// fails for any other reason is a mismatch.
PinResult<bool> validate_pin(std::string_view pin);
// Deletes "pin-hash", then "pin-failure-counter"; every failure is ignored, a missing entry included.
void clear_pin();

namespace detail {
// Checks the shape of an Argon2id PHC string, "$argon2id$v=19$m=…,t=…,p=…$<salt>$<hash>" with
// unpadded standard Base64, without running the hash. The error says what is wrong.
Status check_phc_string(std::string_view text);
}  // namespace detail

}  // namespace hollistern::app::pin
