// The sync record and its time text.
#include "sync_client/sync_state.h"

#include <fmt/format.h>

namespace hollistern::app::sync_client {

WallTime system_wall_time() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string rfc3339(WallTime time) {
  using namespace std::chrono;
  // Floor, not a cast that truncates toward zero, so that a time before 1970 still gets a
  // non-negative clock part: one nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  const auto nanos = static_cast<std::uint64_t>(clock.subseconds().count());
  std::string fraction;
  // Tested from coarsest to finest, since a whole second also divides by the smaller units.
  // 5'000'000 ns gives ".005", 5'000 gives ".000005" and 5 gives ".000000005"; the zero padding
  // keeps each digit in its place.
  if (nanos % 1'000'000'000 == 0) {
    fraction = "";
  } else if (nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction);
}

CycleTicket SyncManagerState::enter() {
  std::lock_guard lock(mutex_);
  ++active_;
  return {epoch_};
}

void SyncManagerState::leave(const CycleTicket& cycle) {
  std::lock_guard lock(mutex_);
  // A disconnect has already dropped the older epoch's cycles from the count, so a late leave from
  // one of them must not take away a newer cycle's place.
  if (cycle.epoch == epoch_ && active_ > 0) --active_;
}

bool SyncManagerState::current(const CycleTicket& cycle) const {
  std::lock_guard lock(mutex_);
  return cycle.epoch == epoch_;
}

bool SyncManagerState::record_success(const CycleTicket& cycle, WallTime synced_at) {
  std::lock_guard lock(mutex_);
  // Compared under the same lock as the write, so a disconnect cannot slip in between, as it could
  // after a separate current() call.
  if (cycle.epoch != epoch_) return false;
  last_synced_at_ = synced_at;
  last_error_.reset();
  return true;
}

bool SyncManagerState::record_failure(const CycleTicket& cycle, std::string error) {
  std::lock_guard lock(mutex_);
  if (cycle.epoch != epoch_) return false;
  // The last sync time stays, so a status can show an earlier success beside this failure.
  last_error_ = std::move(error);
  return true;
}

void SyncManagerState::clear_error() {
  std::lock_guard lock(mutex_);
  last_error_.reset();
}

void SyncManagerState::disconnect() {
  std::lock_guard lock(mutex_);
  last_synced_at_.reset();
  last_error_.reset();
  // Cycles still running keep their old tickets, and the new epoch makes their later leave() and
  // record calls do nothing.
  active_ = 0;
  ++epoch_;
}

std::optional<std::string> SyncManagerState::last_synced_text() const {
  std::lock_guard lock(mutex_);
  if (!last_synced_at_) return std::nullopt;
  return rfc3339(*last_synced_at_);
}

bool SyncManagerState::pending() const {
  std::lock_guard lock(mutex_);
  return active_ > 0;
}

std::optional<std::string> SyncManagerState::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

}  // namespace hollistern::app::sync_client
