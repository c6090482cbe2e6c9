// The one PIN check of the application. Every caller that tests the PIN (the lock screen, the
// passkey approvals, the browser side's PIN unlock, and the identity check, which tests the same two
// page numbers against the daemon) goes through one PinGate, which applies the lockout and counts
// the outcome. Its calls are served one at a time, so concurrent wrong guesses cannot slip past a
// cooldown that the first of them starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "hollistern/error.h"
#include "pin.h"
#include "session/session_manager.h"

namespace hollistern::app::pin {

inline constexpr std::string_view kBlockedMessage =
    "PIN blocked after too many failed attempts. Re-enter your passphrase to reset.";

// One per process, shared by every caller. Every call blocks on the gate's mutex for the whole
// check (an Argon2id run and a few key-store calls): never call from the GUI thread.
class PinGate {
 public:
  explicit PinGate(std::shared_ptr<session::SessionManager> session);

  PinGate(const PinGate&) = delete;
  PinGate& operator=(const PinGate&) = delete;

  // Checks `pin` against the stored hash under the lockout. Refuses, with nothing verified or
  // counted: the blocked text from the record's twentieth failure on; the lockout text while the
  // record's cooldown or the session's lockout deadline lies ahead (the record's count, the later of
  // the two end times, that count's tier label); the PinError's display text when the record cannot
  // be read. A wrong PIN counts in the record and in the session's failed attempts and answers false;
  // a right PIN empties the record and the session's count and answers true. A PIN that cannot be
  // checked (format, no hash, key store, damaged hash) answers its PinError's display text and counts
  // nothing. Unlocks nothing: the caller decides.
  Result<bool> check(std::string_view pin);

  // The same lockout and counting around a test of the pages made some other way: `test` runs under
  // the gate only when the lockout allows it; its false counts as a wrong PIN, its true empties the
  // counts, its error is passed on uncounted.
  Result<bool> check_with(const std::function<Result<bool>()>& test);

  // Empties the failure record after the user proved the passphrase, which lifts any cooldown or
  // block. Fails with the record's write error as its display text.
  Status clear_failures();

 private:
  // The stored failure record when the check may run, else the refusal of the lockout in force.
  Result<PinFailureRecord> admit() const;

  std::shared_ptr<session::SessionManager> session_;
  std::mutex mutex_;
};

}  // namespace hollistern::app::pin
