// The PIN store: its two key-store entries, the Argon2id hash through the common wrapper of
// libargon2, the failure record on the common JSON layer, and the tier table.
#include "pin.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "enclave_client/launch.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/argon2.h"
#include "hollistern/crypto/random.h"
#include "hollistern/keystore.h"
#include "hollistern/log.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::pin {
namespace {

constexpr Logger kLog("[PinManager] ");

constexpr std::string_view kInvalidFormat = "Invalid PIN format";
constexpr std::string_view kStoragePrefix = "PIN storage error: ";
constexpr std::string_view kArgon2Prefix = "Argon2 error: ";
constexpr std::string_view kKeyringEntry = "Keyring entry: ";
// A PIN check whose stored hash cannot be read says so: "not set up" is only for a missing entry.
constexpr std::string_view kKeyStoreUnreadable = "Key store could not be read: ";
constexpr std::string_view kKeyringWrite = "Keyring write: ";
constexpr std::string_view kCannotParseHash = "Cannot parse stored hash: ";

constexpr std::array<LockoutTier, 5> kTiers{{
    {5, "Tier 0 — cooldown"},
    {30, "Tier 1/4 — 30 seconds"},
    {300, "Tier 2/4 — 5 minutes"},
    {1800, "Tier 3/4 — 30 minutes"},
    {7200, "Tier 4/4 — 2 hours"},
}};
// Five failures per tier below the block.
constexpr std::uint32_t kFailuresPerTier = 5;

PinError invalid_format() { return PinError{PinErrorKind::InvalidFormat, {}}; }
PinError storage(std::string_view carried, const Error& cause) {
  return PinError{PinErrorKind::Storage, std::string(carried) + cause.message()};
}

std::uint64_t unix_seconds(const Clock& clock) { return clock.unix_millis() / 1000; }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Standard Base64 without padding, as PHC strings carry salt and hash.
Result<std::vector<std::uint8_t>> unpadded_base64(std::string_view text) {
  if (text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return fail("invalid unpadded Base64");
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return codec::base64_decode(padded);
}

// Cuts `s` at the next "$"; the rest follows the separator.
std::string_view next_field(std::string_view& s) {
  const auto at = s.find('$');
  const std::string_view field = s.substr(0, at);
  s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  return field;
}

Status check_number(std::string_view text, std::string_view name) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!all_digits(text) || ec != std::errc() || end != text.data() + text.size()) {
    return fail(fmt::format("invalid parameter {}", name));
  }
  return {};
}

}  // namespace

std::string PinError::display() const {
  switch (kind) {
    case PinErrorKind::InvalidFormat: return std::string(kInvalidFormat);
    case PinErrorKind::Storage: return std::string(kStoragePrefix) + detail;
    case PinErrorKind::Argon2: return std::string(kArgon2Prefix) + detail;
  }
  return std::string(kInvalidFormat);
}

// ---- The failure record ----------------------------------------------------------------------

PinResult<PinFailureRecord> load_failure_record() {
  auto stored = keystore::read(kKeystoreService, kFailureRecordEntry);
  if (!stored) return std::unexpected(storage(kKeyringEntry, stored.error()));
  if (!*stored) return PinFailureRecord{};
  auto record = json::from_json_text<PinFailureRecord>((*stored)->view());
  if (!record) return PinFailureRecord{kDamagedRecordFailures, std::nullopt};
  return *record;
}

PinResult<void> save_failure_record(const PinFailureRecord& record) {
  if (auto written = keystore::write(kKeystoreService, kFailureRecordEntry, json::to_json(record)); !written) {
    return std::unexpected(storage(kKeyringWrite, written.error()));
  }
  return {};
}

// ---- Lockout tiers ---------------------------------------------------------------------------

LockoutTier tier_for(std::uint32_t failure_count) {
  if (failure_count >= kBlockedFailureCount) return kTiers.back();
  const std::uint32_t index = failure_count == 0 ? 0 : failure_count / kFailuresPerTier;
  return kTiers[index];
}

std::string lockout_message(std::uint32_t failure_count, std::uint64_t remaining_seconds) {
  return fmt::format("Too many failed attempts ({} total). Try again in {}. [{}]", failure_count,
                     format_duration(remaining_seconds), tier_for(failure_count).label);
}

std::string format_duration(std::uint64_t seconds) {
  constexpr std::uint64_t kMinute = 60;
  constexpr std::uint64_t kHour = 3600;
  if (seconds < kMinute) return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
  if (seconds < kHour)
    return fmt::format("{} minute{}", (seconds + kMinute - 1) / kMinute, seconds == kMinute ? "" : "s");
  // Rounded up without overflowing at the largest counts.
  const std::uint64_t hours = seconds / kHour + (seconds % kHour != 0 ? 1 : 0);
  return fmt::format("{} hour{}", hours, seconds == kHour ? "" : "s");
}

PinLockoutStatus lockout_of(const PinFailureRecord& record, const Clock& clock) {
  if (record.failure_count >= kBlockedFailureCount) return Blocked{};
  const std::uint64_t now = unix_seconds(clock);
  if (record.locked_until_unix && *record.locked_until_unix > now) {
    const std::uint64_t remaining = *record.locked_until_unix - now;
    return Locked{lockout_message(record.failure_count, remaining), remaining};
  }
  return Allowed{};
}

PinResult<PinLockoutStatus> check_pin_lockout(const Clock& clock) {
  auto record = load_failure_record();
  if (!record) return std::unexpected(std::move(record.error()));
  return lockout_of(*record, clock);
}

PinResult<void> record_pin_failure(const Clock& clock) {
  auto record = load_failure_record();
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->failure_count < std::numeric_limits<std::uint32_t>::max()) ++record->failure_count;
  const LockoutTier tier = tier_for(record->failure_count);
  record->locked_until_unix = add_saturating(unix_seconds(clock), tier.cooldown_seconds);
  kLog.line("Failure #{} — {} applied [{}]", record->failure_count, format_duration(tier.cooldown_seconds), tier.label);
  return save_failure_record(*record);
}

// ---- The PIN ---------------------------------------------------------------------------------

bool is_well_formed(std::string_view pin) { return pin.size() == kPinLength && all_digits(pin); }

namespace detail {

Status check_phc_string(std::string_view text) {
  std::string_view rest = text;
  if (!next_field(rest).empty()) return fail("missing leading $");
  if (next_field(rest) != "argon2id") return fail("not an argon2id hash");
  std::string_view field = next_field(rest);
  if (field.starts_with("v=")) {
    if (auto v = check_number(field.substr(2), "v"); !v) return v;
    field = next_field(rest);
  }
  // "m=…,t=…,p=…", in this order.
  constexpr std::array<std::string_view, 3> kParams{"m", "t", "p"};
  for (std::size_t i = 0; i < kParams.size(); ++i) {
    const auto comma = field.find(',');
    const bool last = i + 1 == kParams.size();
    if (last != (comma == std::string_view::npos)) return fail("invalid parameter list");
    const std::string_view param = field.substr(0, comma);
    if (param.size() < 2 || param.substr(0, 1) != kParams[i] || param[1] != '=') {
      return fail(fmt::format("missing parameter {}", kParams[i]));
    }
    if (auto n = check_number(param.substr(2), kParams[i]); !n) return n;
    if (!last) field = field.substr(comma + 1);
  }
  const std::string_view salt = next_field(rest);
  const std::string_view hash = rest;
  if (salt.empty() || hash.empty() || hash.find('$') != std::string_view::npos) return fail("missing salt or hash");
  auto salt_bytes = unpadded_base64(salt);
  if (!salt_bytes || salt_bytes->size() < 8) return fail("invalid salt");
  auto hash_bytes = unpadded_base64(hash);
  if (!hash_bytes || hash_bytes->size() < 4) return fail("invalid hash");
  return {};
}

}  // namespace detail

PinResult<bool> is_pin_setup() {
  auto stored = keystore::read(kKeystoreService, kPinHashEntry);
  if (!stored) return std::unexpected(storage(kKeyringEntry, stored.error()));
  return stored->has_value() && detail::check_phc_string((*stored)->view()).has_value();
}

PinResult<void> setup_pin(std::uint32_t page1, std::uint32_t page2) {
  auto pin = pin_from_pages(page1, page2);
  if (!pin) return std::unexpected(invalid_format());
  auto salt = crypto::random_bytes(crypto::kPinArgon2SaltSize);
  if (!salt) return std::unexpected(PinError{PinErrorKind::Argon2, salt.error().chain()});
  auto encoded = crypto::argon2id_encode(pin->span(), *salt, crypto::kPinArgon2Params);
  if (!encoded) return std::unexpected(PinError{PinErrorKind::Argon2, encoded.error().chain()});
  if (auto written = keystore::write(kKeystoreService, kPinHashEntry, *encoded); !written) {
    return std::unexpected(storage(kKeyringWrite, written.error()));
  }
  return {};
}

PinResult<bool> validate_pin(std::string_view pin) {
  if (!is_well_formed(pin)) return std::unexpected(invalid_format());
  auto stored = keystore::read(kKeystoreService, kPinHashEntry);
  if (!stored) return std::unexpected(storage(kKeyStoreUnreadable, stored.error()));
  if (!*stored) return std::unexpected(PinError{PinErrorKind::Storage, std::string(kNotSetUp)});
  const std::string_view hash = (*stored)->view();
  if (auto shape = detail::check_phc_string(hash); !shape) {
    return std::unexpected(PinError{PinErrorKind::Argon2, std::string(kCannotParseHash) + shape.error().message()});
  }
  auto matches = crypto::argon2id_verify(hash, crypto::bytes_of(pin));
  // A hash that passes the shape check but cannot be verified (costs the library refuses, no memory)
  // counts as a mismatch: it never lets a PIN through.
  return matches && *matches;
}

void clear_pin() {
  // Nothing to report: what could not be deleted stays, and a missing entry is already gone.
  (void)keystore::remove(kKeystoreService, kPinHashEntry);
  (void)keystore::remove(kKeystoreService, kFailureRecordEntry);
}

}  // namespace hollistern::app::pin
