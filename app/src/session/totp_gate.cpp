// The session codes of the password gate: issuing, checking once within the lifetime, recording
// a valid code, and the decision by the frequency mode whether the next request needs one.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "hollistern/crypto/random.h"
#include "session/session_manager.h"
#include "session/slot_lock.h"
#include "session/time_math.h"

namespace hollistern::app::session {

using detail::read_slot;
using detail::SlotOrder;
using detail::write_slot;

namespace {

// Draws random codes and keeps one pending code for each site and username pair until it is used,
// replaced, found expired or tried wrongly too often. The public methods take the slots and leave
// the work to issue_holding and validate_holding, which lock nothing themselves; the bridge
// methods also consult the guard stored beside the pending codes. A right code leaves its time in
// the last valid slot, which should_prompt_for_totp and get_time_until_next_totp weigh against the
// settings. Where several slots are held, they are taken in the order Settings, LastValidTotp,
// PendingTotps.
constexpr std::uint32_t kCodeRange = kTotpCodeMax - kTotpCodeMin + 1;

// A uniform draw from the code range: values of the top partial range are drawn again.
Result<std::uint32_t> draw_code() {
  constexpr std::uint64_t kSpace = std::uint64_t{1} << 32;
  // The largest multiple of kCodeRange within 32 bits. In small, 16 values over a range of 6
  // accept 0 to 11; keeping 12 to 15 would make the remainders 0 to 3 likelier than 4 and 5.
  constexpr std::uint64_t kAccepted = kSpace - kSpace % kCodeRange;
  for (;;) {
    auto bytes = crypto::random_array<4>();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::uint32_t value = static_cast<std::uint32_t>((*bytes)[0]) << 24 |
                                static_cast<std::uint32_t>((*bytes)[1]) << 16 |
                                static_cast<std::uint32_t>((*bytes)[2]) << 8 | static_cast<std::uint32_t>((*bytes)[3]);
    if (value < kAccepted) return kTotpCodeMin + value % kCodeRange;
  }
}

// Compares without an early exit, so the time taken tells nothing about the digits.
bool same_code(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// A code exactly kTotpCodeLifetime old is still good, and a clock that went back gives an age of
// zero.
bool expired(const Clock& clock, const PendingTotp& code) {
  return elapsed_since(clock, code.created_at) > kTotpCodeLifetime;
}

}  // namespace

// "123456" becomes "123 456"; with an odd length the second half gets the extra character.
std::string display_totp_code(std::string_view code) {
  return fmt::format("{} {}", code.substr(0, code.size() / 2), code.substr(code.size() / 2));
}

// The caller must hold the PendingTotps slot for writing. The draw comes first, so a failed one
// leaves the pair's earlier code usable.
Result<std::string> SessionManager::issue_holding(SessionCodes& codes, std::string_view site,
                                                  std::string_view username) {
  auto drawn = draw_code();
  if (!drawn) return fail("Failed to draw a session code", drawn.error());
  std::string code = fmt::format("{:06}", *drawn);
  // Replaces the pair's earlier code, if there is one, and starts its wrong tries again at 0.
  codes.pending[PendingKey(site, username)] =
      PendingTotp{code, std::string(site), std::string(username), clock_.now(), 0};
  // Codes that nobody came back for are dropped here, for every pair, so they do not pile up.
  std::erase_if(codes.pending, [&](const auto& entry) { return expired(clock_, entry.second); });
  return code;
}

// The caller must hold both slots for writing, because a check can change the pending codes even
// when it fails.
bool SessionManager::validate_holding(ValidTotp& valid, SessionCodes& codes, const PendingKey& pair,
                                      std::string_view code) {
  const auto found = codes.pending.find(pair);
  if (found == codes.pending.end()) return false;
  if (expired(clock_, found->second)) {
    codes.pending.erase(found);
    return false;
  }
  if (!same_code(found->second.code, code)) {
    // The count rises before it is compared: with a limit of 3, the third wrong try removes the
    // code, and the right digits then fail too.
    if (++found->second.wrong_tries >= kMaxWrongTotpTries) codes.pending.erase(found);
    return false;
  }
  // Removing the code is what makes it work once. The iterator is dead afterwards, so the guard
  // gets the caller's key.
  codes.pending.erase(found);
  codes.guard.record_right(pair);
  const auto now = clock_.now();
  // Both times start equal, but record_valid_totp later moves only last_valid.
  valid.last_valid = now;
  valid.last_validated = now;
  return true;
}

Result<std::string> SessionManager::generate_totp(std::string_view /*session_id*/, std::string_view site,
                                                  std::string_view username) {
  auto codes = write_slot(SlotOrder::PendingTotps, pending_totps_);
  return issue_holding(*codes, site, username);
}

bool SessionManager::validate_totp(std::string_view /*session_id*/, std::string_view site, std::string_view username,
                                   std::string_view code) {
  auto valid = write_slot(SlotOrder::LastValidTotp, last_valid_totp_);
  auto codes = write_slot(SlotOrder::PendingTotps, pending_totps_);
  return validate_holding(*valid, *codes, PendingKey(site, username), code);
}

// The outer error is a failed draw, the inner one a refusal by the guard. One hold of the slot
// covers admission and issue, so no other issue or check comes between them.
Result<std::expected<std::string, CodeRefusal>> SessionManager::issue_bridge_totp(std::string_view site,
                                                                                  std::string_view username) {
  auto codes = write_slot(SlotOrder::PendingTotps, pending_totps_);
  const PendingKey pair(site, username);
  using Issued = std::expected<std::string, CodeRefusal>;
  if (auto refused = codes->guard.admit_issue(pair, clock_.now())) return Issued(std::unexpected(*refused));
  auto code = issue_holding(*codes, site, username);
  if (!code) return std::unexpected(std::move(code.error()));
  return Issued(std::move(*code));
}

SessionManager::CodeCheck SessionManager::check_bridge_totp(std::string_view site, std::string_view username,
                                                            std::string_view code) {
  auto valid = write_slot(SlotOrder::LastValidTotp, last_valid_totp_);
  auto codes = write_slot(SlotOrder::PendingTotps, pending_totps_);
  const PendingKey pair(site, username);
  const auto now = clock_.now();
  // Tested before the digits, so during a pause even the right code is turned away, and it stays
  // pending with no try counted.
  if (codes->guard.paused(pair, now)) return CodeCheck::Paused;
  // A try on a pair without a pending code tells a guesser nothing, and is not counted, so that
  // made-up pairs cannot fill the guard.
  const bool had_code = codes->pending.contains(pair);
  // This call may erase the pending code on failure too, so had_code has to be read before it.
  if (validate_holding(*valid, *codes, pair, code)) return CodeCheck::Accepted;
  if (had_code) codes->guard.record_wrong(pair, now);
  return CodeCheck::Wrong;
}

void SessionManager::record_valid_totp() {
  auto valid = write_slot(SlotOrder::LastValidTotp, last_valid_totp_);
  // The window runs from the last real check, which this method does not move, so repeated calls
  // cannot stretch it.
  if (!valid->last_validated || elapsed_since(clock_, *valid->last_validated) > kRecordValidTotpWindow) return;
  valid->last_valid = clock_.now();
}

void SessionManager::update_totp_activity() {
  *write_slot(SlotOrder::LastTotpActivity, last_totp_activity_) = clock_.now();
}

bool SessionManager::should_prompt_for_totp() const {
  if (!is_unlocked()) return true;
  auto settings = read_slot(SlotOrder::Settings, settings_);
  auto valid = read_slot(SlotOrder::LastValidTotp, last_valid_totp_);
  switch (settings->totp_frequency_mode) {
    case TotpFrequencyMode::Always: return true;
    case TotpFrequencyMode::OncePerSession: return !valid->last_valid.has_value();
    // A validity of 15 minutes is 900 seconds: at exactly 900 no code is needed, a nanosecond
    // later one is.
    case TotpFrequencyMode::TimeBased:
      return !valid->last_valid.has_value() ||
             exceeds(elapsed_since(clock_, *valid->last_valid), minutes_to_seconds(settings->totp_validity_minutes));
  }
  return true;
}

std::optional<std::uint64_t> SessionManager::get_time_until_next_totp() const {
  if (!is_unlocked()) return std::nullopt;
  auto settings = read_slot(SlotOrder::Settings, settings_);
  auto valid = read_slot(SlotOrder::LastValidTotp, last_valid_totp_);
  switch (settings->totp_frequency_mode) {
    case TotpFrequencyMode::Always: return std::nullopt;
    // The largest count stands for no time limit, 0 for no valid code yet.
    case TotpFrequencyMode::OncePerSession: return valid->last_valid ? std::numeric_limits<std::uint64_t>::max() : 0;
    case TotpFrequencyMode::TimeBased: {
      if (!valid->last_valid) return 0;
      const std::uint64_t validity = minutes_to_seconds(settings->totp_validity_minutes);
      const std::uint64_t elapsed = whole_seconds(elapsed_since(clock_, *valid->last_valid));
      // The comparison keeps the unsigned subtraction from wrapping. With 900 seconds of validity
      // and 899.5 elapsed, the whole seconds are 899 and the result is 1.
      return elapsed >= validity ? 0 : validity - elapsed;
    }
  }
  return std::nullopt;
}

}  // namespace hollistern::app::session
