// The PIN gate: lockout check, the test, then the count of its outcome, all under one mutex.
#include "pin_gate.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace hollistern::app::pin {
namespace {

// Whole seconds, rounded up, so a wait of 0.4 s never reads "0 seconds".
std::uint64_t seconds_rounded_up(Clock::duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<std::uint64_t>(whole.count()) + (d > whole ? 1 : 0);
}

std::unexpected<Error> refuse(const PinError& error) { return std::unexpected(error.to_error()); }

}  // namespace

PinGate::PinGate(std::shared_ptr<session::SessionManager> session) : session_(std::move(session)) {}

Result<PinFailureRecord> PinGate::admit() const {
  auto record = load_failure_record();
  if (!record) return refuse(record.error());
  const PinLockoutStatus status = lockout_of(*record, session_->clock());
  if (std::holds_alternative<Blocked>(status)) return fail(std::string(kBlockedMessage));
  std::uint64_t remaining = 0;
  if (const auto* locked = std::get_if<Locked>(&status)) remaining = locked->remaining_seconds;
  if (auto session_wait = session_->lockout_remaining()) {
    remaining = std::max(remaining, seconds_rounded_up(*session_wait));
  }
  if (remaining > 0) return fail(lockout_message(record->failure_count, remaining));
  return *record;
}

Result<bool> PinGate::check(std::string_view pin) {
  return check_with([pin]() -> Result<bool> {
    auto valid = validate_pin(pin);
    if (!valid) return refuse(valid.error());
    return *valid;
  });
}

Result<bool> PinGate::check_with(const std::function<Result<bool>()>& test) {
  std::lock_guard lock(mutex_);
  auto record = admit();
  if (!record) return std::unexpected(std::move(record.error()));
  auto passed = test();
  if (!passed) return passed;
  if (*passed) {
    // Only this gate writes the record, so an empty one read under its mutex is still empty.
    if (*record != PinFailureRecord{}) {
      if (auto cleared = save_failure_record(PinFailureRecord{}); !cleared) return refuse(cleared.error());
    }
    session_->reset_failed_attempts();
    return true;
  }
  session_->record_failed_attempt();
  if (auto counted = record_pin_failure(session_->clock()); !counted) return refuse(counted.error());
  return false;
}

Status PinGate::clear_failures() {
  std::lock_guard lock(mutex_);
  if (auto cleared = save_failure_record(PinFailureRecord{}); !cleared) return refuse(cleared.error());
  return {};
}

}  // namespace hollistern::app::pin
