// The application's own session: locked or unlocked, the two activity instants that the auto-lock
// compares with its timeout, the session codes of the password gate, the failed PIN attempts with
// their lockout deadline, and the current settings. Locking here never touches the daemon, whose
// session key lapses by its own timer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_events.h"
#include "hollistern/clock.h"
#include "hollistern/error.h"
#include "session/boot_clock.h"
#include "session/code_guard.h"
#include "settings_storage.h"

namespace hollistern::app::session {

using namespace std::chrono_literals;

namespace detail {
// One slot of the manager: a value behind a reader-writer lock of its own (see slot_lock.h).
template <class T>
struct Slot {
  mutable std::shared_mutex mutex;
  T value{};
};
}  // namespace detail

enum class SessionState { Locked, Unlocked };
inline constexpr std::array<std::string_view, 2> kSessionStateNames{"Locked", "Unlocked"};
constexpr std::span<const std::string_view> wire_names(SessionState) { return kSessionStateNames; }

// The shell calls run_inactivity_check this often, the first time at once.
inline constexpr auto kInactivityCheckPeriod = 10s;
inline constexpr std::string_view kInactivityReason = "Inactivity timeout";

// A session code is good once, for this long after it was issued (exactly this long still counts).
inline constexpr auto kTotpCodeLifetime = 180s;
// Wrong tries after which a pending code is discarded, so that guessing cannot run through the
// whole code space within a code's lifetime.
inline constexpr std::uint32_t kMaxWrongTotpTries = 5;
// record_valid_totp acts only this soon after a code was validated: it cannot stand in for one.
inline constexpr auto kRecordValidTotpWindow = 60s;
// The codes drawn, inclusive; 999999 is never drawn.
inline constexpr std::uint32_t kTotpCodeMin = 100000;
inline constexpr std::uint32_t kTotpCodeMax = 999998;

// The form in which the user reads a session code: its first three digits, a blank, the last three
// ("123 456"). Codes are stored and compared without the blank.
std::string display_totp_code(std::string_view code);

// One issued session code.
struct PendingTotp {
  std::string code;
  std::string site;
  std::string username;
  Clock::time_point created_at;
  std::uint32_t wrong_tries = 0;
};

// Every operation takes the locks of the slots it touches, always in the order of the members
// below (state, settings, last_totp_activity, last_activity, failed_attempts, lockout_until,
// last_valid_totp, pending_totps); debug builds assert that order on every thread. Operations wait
// for locks and never fail unless they say so. One manager exists per process; every caller shares
// it. The clock must outlive the manager.
class SessionManager {
 public:
  // Locked, both activity instants now, no session codes, no failed attempts.
  SessionManager(const Clock& clock, SessionSettings settings);
  // The process's manager, on the boot clock unless told otherwise, with the settings the file holds
  // at start (settings_storage::load_settings_at_start).
  static std::shared_ptr<SessionManager> create(const Clock& clock = boot_clock());

  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  const Clock& clock() const { return clock_; }

  // ---- Lock state and auto-lock ----------------------------------------------------------------

  bool is_unlocked() const;
  SessionState state() const;
  // Unlocked; both activity instants now; no failed attempts and no lockout deadline; the bridge's
  // runs of wrong session codes and their pauses forgiven. Also from unlocked, which restarts the
  // activity times.
  void unlock();
  // Locked; the session codes and the last valid code dropped. Activity instants, failed attempts
  // and deadline stay. Emits nothing: each caller decides about events.
  void lock();
  // Locks when the session is unlocked and the more recent of the two activity instants lies
  // strictly more than the timeout (inactivity_timeout_minutes × 60 s) in the past; true when this
  // call locked. Decision and lock are one critical section, so an unlock in between is never undone.
  bool check_inactivity();
  // Whole seconds until check_inactivity locks (the fraction cut off): the timeout minus the time
  // since the more recent activity, not below 0; nothing while locked.
  std::optional<std::uint64_t> get_time_until_lock() const;
  // The user did something in the window; counts while locked too.
  void update_user_activity();

  // ---- Failed PIN attempts ---------------------------------------------------------------------

  // Counts one wrong PIN (saturating); from pin_attempts_before_lockout on, every count sets the
  // lockout deadline to now plus lockout_duration_seconds (saturating).
  void record_failed_attempt();
  // Forgets the failed attempts and the deadline after a right PIN that did not unlock.
  void reset_failed_attempts();
  // The time left until the lockout deadline, or nothing when none lies ahead.
  std::optional<Clock::duration> lockout_remaining() const;
  std::uint32_t failed_attempts() const;

  // ---- Settings --------------------------------------------------------------------------------

  SessionSettings get_settings() const;
  // Saves `settings` to the file and, only when that worked, puts it in force; holds the settings
  // slot across both so the file and the slot end with the same record. Fails with the save's error.
  Status update_settings(const SessionSettings& settings);

  // ---- Session codes of the password gate ------------------------------------------------------
  // The session id is accepted and not used: codes belong to the pair (site, username).

  // Issues a fresh code for the pair, replacing the pair's earlier one, and sweeps every code older
  // than its lifetime. Fails only when the kernel's random source does.
  Result<std::string> generate_totp(std::string_view session_id, std::string_view site, std::string_view username);
  // True once for the pair's pending code within its lifetime; a true answer records the valid code
  // and ends the pair's run of wrong bridge tries. An expired code is removed; a wrong code counts
  // against the pair's code, which is discarded after kMaxWrongTotpTries.
  bool validate_totp(std::string_view session_id, std::string_view site, std::string_view username,
                     std::string_view code);

  // The same two for the browser bridge, behind the code guard (code_guard.h). Issuing is refused
  // while the pair pauses after wrong tries or when the issue rate is spent; the random source's
  // failure is the only error.
  Result<std::expected<std::string, CodeRefusal>> issue_bridge_totp(std::string_view site, std::string_view username);
  enum class CodeCheck { Accepted, Wrong, Paused };
  // Paused while the pair's pause runs (the code is not even compared); otherwise validate_totp's
  // answer, a wrong one also counted against the pair by the guard.
  CodeCheck check_bridge_totp(std::string_view site, std::string_view username, std::string_view code);
  // Moves the last valid code to now, but only within kRecordValidTotpWindow after a validation;
  // otherwise does nothing.
  void record_valid_totp();
  // The browser side did something with a session code.
  void update_totp_activity();
  // Whether the next password request needs a session code, by the frequency mode.
  bool should_prompt_for_totp() const;
  // Seconds until a code is needed again: nothing while locked or in "Always"; in "OncePerSession"
  // 0 before a valid code and the largest count after; in "TimeBased" the validity minus the whole
  // seconds since the last valid code, not below 0.
  std::optional<std::uint64_t> get_time_until_next_totp() const;

 private:
  template <class T>
  using Slot = detail::Slot<T>;
  struct ValidTotp {
    std::optional<Clock::time_point> last_valid;  // what the prompt decision reads
    std::optional<Clock::time_point> last_validated;  // the last true validate_totp
  };
  using PendingKey = std::pair<std::string, std::string>;  // (site, username)
  // The pending codes and the bridge's guard, which must agree on every try.
  struct SessionCodes {
    std::map<PendingKey, PendingTotp> pending;
    CodeGuard guard;
  };

  // Sets the state to locked and drops the codes; the caller holds the state's write lock.
  void lock_holding_state(SessionState& state);
  // A fresh code for the pair into `codes`, replacing the pair's earlier one.
  Result<std::string> issue_holding(SessionCodes& codes, std::string_view site, std::string_view username);
  // validate_totp's answer; the caller holds both slots.
  bool validate_holding(ValidTotp& valid, SessionCodes& codes, const PendingKey& pair, std::string_view code);

  const Clock& clock_;
  Slot<SessionState> state_;
  Slot<SessionSettings> settings_;
  Slot<Clock::time_point> last_totp_activity_;
  Slot<Clock::time_point> last_activity_;
  Slot<std::uint32_t> failed_attempts_;
  Slot<std::optional<Clock::time_point>> lockout_until_;
  Slot<ValidTotp> last_valid_totp_;
  Slot<SessionCodes> pending_totps_;
};

// One tick of the inactivity checker: check_inactivity and, when it locked, report the lock.
void run_inactivity_check(SessionManager& manager, AppEvents& app);
// "[Hollistern] {reason} — session locked" on standard error and, while the window "main" exists,
// "session-locked" (payload null) to every listener; a failed emission is ignored.
void report_session_locked(AppEvents& app, std::string_view reason);

}  // namespace hollistern::app::session
