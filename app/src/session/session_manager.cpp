// The session manager's lock state, auto-lock, failed PIN attempts and settings slot. Every time
// rule counts from the manager's clock; every product and sum saturates, so a timeout of any size
// never wraps into an early lock.
#include "session/session_manager.h"

#include <algorithm>
#include <limits>

#include "hollistern/log.h"
#include "session/slot_lock.h"
#include "session/time_math.h"

namespace hollistern::app::session {

using detail::read_slot;
using detail::SlotOrder;
using detail::write_slot;

namespace {

constexpr Logger kLog("[Hollistern] ");

}  // namespace

SessionManager::SessionManager(const Clock& clock, SessionSettings settings) : clock_(clock) {
  // One reading serves both activity instants, so they start equal. The slots are filled without
  // their locks because no other thread can hold the manager yet.
  const auto now = clock_.now();
  state_.value = SessionState::Locked;
  settings_.value = std::move(settings);
  last_totp_activity_.value = now;
  last_activity_.value = now;
}

std::shared_ptr<SessionManager> SessionManager::create(const Clock& clock) {
  return std::make_shared<SessionManager>(clock, settings_storage::load_settings_at_start());
}

bool SessionManager::is_unlocked() const { return state() == SessionState::Unlocked; }

// Copies the value and releases the lock at the end of the statement, so the answer may be out of
// date once the caller acts on it. A decision that depends on the state must hold the slot, as
// check_inactivity does.
SessionState SessionManager::state() const { return *read_slot(SlotOrder::State, state_); }

void SessionManager::unlock() {
  // One critical section: no check sees "Unlocked" with the previous session's instants.
  auto state = write_slot(SlotOrder::State, state_);
  auto totp_activity = write_slot(SlotOrder::LastTotpActivity, last_totp_activity_);
  auto activity = write_slot(SlotOrder::LastActivity, last_activity_);
  auto attempts = write_slot(SlotOrder::FailedAttempts, failed_attempts_);
  auto lockout = write_slot(SlotOrder::LockoutUntil, lockout_until_);
  auto codes = write_slot(SlotOrder::PendingTotps, pending_totps_);
  // Read only once all the locks are held, so time spent waiting for them does not count as
  // inactivity.
  const auto now = clock_.now();
  *state = SessionState::Unlocked;
  *totp_activity = now;
  *activity = now;
  *attempts = 0;
  lockout->reset();
  codes->guard.forgive_all();
}

// Takes the state by reference instead of locking its slot: both callers already hold that lock,
// and std::shared_mutex must not be locked again by the thread that owns it.
void SessionManager::lock_holding_state(SessionState& state) {
  auto valid = write_slot(SlotOrder::LastValidTotp, last_valid_totp_);
  auto codes = write_slot(SlotOrder::PendingTotps, pending_totps_);
  state = SessionState::Locked;
  *valid = ValidTotp{};
  codes->pending.clear();  // the guard's counts stay: locking forgives no guesser
}

void SessionManager::lock() {
  auto state = write_slot(SlotOrder::State, state_);
  lock_holding_state(*state);
}

bool SessionManager::check_inactivity() {
  // Locked for writing from the start, since a std::shared_mutex cannot be upgraded from reading
  // and letting go in between would admit an unlock.
  auto state = write_slot(SlotOrder::State, state_);
  if (*state != SessionState::Unlocked) return false;
  {
    auto settings = read_slot(SlotOrder::Settings, settings_);
    auto totp_activity = read_slot(SlotOrder::LastTotpActivity, last_totp_activity_);
    auto activity = read_slot(SlotOrder::LastActivity, last_activity_);
    // The later instant decides: with code activity 400 s ago and window activity 100 s ago, the
    // session has been idle for 100 s and a 5-minute timeout does not lock it.
    const auto latest = std::max(*totp_activity, *activity);
    const auto timeout = minutes_to_seconds(settings->inactivity_timeout_minutes);
    if (!exceeds(elapsed_since(clock_, latest), timeout)) return false;
  }
  lock_holding_state(*state);
  return true;
}

std::optional<std::uint64_t> SessionManager::get_time_until_lock() const {
  if (!is_unlocked()) return std::nullopt;
  auto settings = read_slot(SlotOrder::Settings, settings_);
  auto totp_activity = read_slot(SlotOrder::LastTotpActivity, last_totp_activity_);
  auto activity = read_slot(SlotOrder::LastActivity, last_activity_);
  const auto latest = std::max(*totp_activity, *activity);
  const auto timeout = minutes_to_seconds(settings->inactivity_timeout_minutes);
  // With a 5-minute timeout and the last activity 100.5 s ago this gives 199. Once the timeout has
  // passed it gives 0, which keeps "due now" apart from the empty answer for a locked session.
  return seconds_left(elapsed_since(clock_, latest), timeout).value_or(0);
}

// The right side of an assignment is evaluated first, so the instant is taken before the wait for
// the slot.
void SessionManager::update_user_activity() { *write_slot(SlotOrder::LastActivity, last_activity_) = clock_.now(); }

void SessionManager::record_failed_attempt() {
  auto settings = read_slot(SlotOrder::Settings, settings_);
  auto attempts = write_slot(SlotOrder::FailedAttempts, failed_attempts_);
  auto lockout = write_slot(SlotOrder::LockoutUntil, lockout_until_);
  // Stops at the maximum, because a wrap to 0 would put the count back under the lockout
  // threshold.
  if (*attempts < std::numeric_limits<std::uint32_t>::max()) ++*attempts;
  // The count survives the end of a lockout, so the next wrong PIN starts a new one at once. With
  // a threshold of 5 and 30 s, the fifth wrong PIN sets the deadline 30 s ahead, and a sixth 20 s
  // later moves it to 50 s after the fifth.
  if (*attempts >= settings->pin_attempts_before_lockout) {
    *lockout = add_saturating(clock_.now(), seconds_duration(settings->lockout_duration_seconds));
  }
}

void SessionManager::reset_failed_attempts() {
  auto attempts = write_slot(SlotOrder::FailedAttempts, failed_attempts_);
  auto lockout = write_slot(SlotOrder::LockoutUntil, lockout_until_);
  *attempts = 0;
  lockout->reset();
}

std::optional<Clock::duration> SessionManager::lockout_remaining() const {
  auto lockout = read_slot(SlotOrder::LockoutUntil, lockout_until_);
  if (!lockout->has_value()) return std::nullopt;
  const auto now = clock_.now();
  // A deadline reached exactly now is over, so a returned duration is always above zero.
  if (**lockout <= now) return std::nullopt;
  return **lockout - now;
}

std::uint32_t SessionManager::failed_attempts() const {
  return *read_slot(SlotOrder::FailedAttempts, failed_attempts_);
}

SessionSettings SessionManager::get_settings() const { return *read_slot(SlotOrder::Settings, settings_); }

Status SessionManager::update_settings(const SessionSettings& settings) {
  auto current = write_slot(SlotOrder::Settings, settings_);
  // Runs under the settings write lock, so readers of the settings wait for the save, and saving
  // must not call back into this manager's settings.
  if (auto saved = settings_storage::save_settings(settings); !saved) return saved;
  *current = settings;
  return {};
}

void run_inactivity_check(SessionManager& manager, AppEvents& app) {
  // The slot locks are released by the time check_inactivity returns, so the report runs without
  // holding any of them.
  if (manager.check_inactivity()) report_session_locked(app, kInactivityReason);
}

void report_session_locked(AppEvents& app, std::string_view reason) {
  // Logged before the window check, so a lock without a main window still leaves a line.
  kLog.line("{} — session locked", reason);
  if (!app.has_window(kMainWindow)) return;
  // The page also learns of the lock at its next call; a lost event only delays its lock screen.
  (void)app.emit_all(kSessionLockedEvent, json::Value::null());
}

}  // namespace hollistern::app::session
