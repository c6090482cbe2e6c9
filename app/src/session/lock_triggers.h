// Locks the application's session when the machine goes to sleep, the screen locks or the user
// switches away: logind's PrepareForSleep on the system bus; the user's own logind session's Lock
// signal and its LockedHint and Active properties; and ActiveChanged of the GNOME and freedesktop
// screen savers on the session bus. A missing bus, logind or screen saver is passed over silently.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/app_events.h"
#include "session/session_manager.h"

namespace hollistern::app::session {

inline constexpr std::string_view kSystemSleepReason = "System sleep";
inline constexpr std::string_view kScreenLockReason = "Screen lock";
inline constexpr std::string_view kUserSwitchReason = "User switch";

enum class LockTrigger { SystemSleep, ScreenLock, UserSwitch };

// Acts on one trigger: while its setting (lock_on_system_sleep, lock_on_screen_lock or
// lock_on_user_switch, read now) is true and the session is unlocked, locks it and reports the lock
// with the trigger's reason. A locked session stays as it is and nothing is reported, so the several
// signals of one screen lock report it once.
void apply_lock_trigger(LockTrigger trigger, SessionManager& session, AppEvents& app);

class LockTriggers {
 public:
  // Subscribes on a thread of its own, whose main context runs every signal handler, and returns
  // once the subscriptions are in force on the buses; a logind that does not answer delays that by at
  // most a few seconds, so call it off the GUI thread. The own logind session is the one that
  // GetSession gives for $XDG_SESSION_ID, else for "auto".
  static std::unique_ptr<LockTriggers> start(std::shared_ptr<SessionManager> session, std::shared_ptr<AppEvents> app);
  // Unsubscribes and ends the thread.
  ~LockTriggers();

  LockTriggers(const LockTriggers&) = delete;
  LockTriggers& operator=(const LockTriggers&) = delete;

  // How many trigger signals have been handled so far, acted on or not; for callers that must know
  // a signal has been looked at.
  std::uint64_t signals_handled() const { return handled_.load(); }

 private:
  struct Worker;
  LockTriggers(std::shared_ptr<SessionManager> session, std::shared_ptr<AppEvents> app);

  std::shared_ptr<SessionManager> session_;
  std::shared_ptr<AppEvents> app_;
  std::atomic<std::uint64_t> handled_{0};
  std::unique_ptr<Worker> worker_;
};

}  // namespace hollistern::app::session
