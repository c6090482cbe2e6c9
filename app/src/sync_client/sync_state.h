// The application's in-memory record of the portal sync: when the last cycle completed, which cycles
// run or wait, the last failure's text, and the epoch that a disconnect starts. Whether the user is
// logged in is the daemon's to say (it holds the portal tokens); nothing here reaches the disk. One
// instance per process, shared by the sync commands and the start-up task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hollistern/json_codec.h"

namespace hollistern::app::sync_client {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using WallClock = std::function<WallTime()>;

// The system's UTC time.
WallTime system_wall_time();

// RFC 3339 in UTC with "+00:00": 2026-03-01T09:15:27.123456789+00:00, the fraction written with the
// fewest of 0, 3, 6 or 9 digits that hold the time exactly.
std::string rfc3339(WallTime time);

// The status object the page receives, keys in this order.
struct SyncStatus {
  bool is_logged_in = false;
  std::optional<std::string> last_synced;
  bool pending = false;
  std::optional<std::string> error;
  HOLLISTERN_JSON(SyncStatus, is_logged_in, last_synced, pending, error)
};

inline constexpr std::string_view kNotConnected = "Not connected to portal";

// A cycle's place in the state: the epoch it began in. A disconnect starts a new epoch, after which
// the cycles of the old one record nothing.
struct CycleTicket {
  std::uint64_t epoch = 0;
};

// Thread-safe. The record's members sit behind one lock (they change together); the turn lock lets
// one cycle run at a time. Nothing here takes the enclave client's lock, so callers may hold that one
// around these calls, never the other way round.
class SyncManagerState {
 public:
  explicit SyncManagerState(WallClock clock = &system_wall_time) : clock_(std::move(clock)) {}
  SyncManagerState(const SyncManagerState&) = delete;
  SyncManagerState& operator=(const SyncManagerState&) = delete;

  WallTime now() const { return clock_(); }

  // A cycle that is about to run or wait: counts as pending until leave().
  CycleTicket enter();
  void leave(const CycleTicket& cycle);
  // Blocks until no other cycle runs; the cycle runs while the lock is held.
  std::unique_lock<std::mutex> take_turn() { return std::unique_lock(turn_); }
  // Whether no disconnect has come since the cycle entered.
  bool current(const CycleTicket& cycle) const;

  // The cycle's outcome, kept only when the cycle is current; false when it was not.
  bool record_success(const CycleTicket& cycle, WallTime synced_at);
  bool record_failure(const CycleTicket& cycle, std::string error);
  // After a login: no failure to show.
  void clear_error();
  // Forgets the last sync and the last failure, counts no cycle as pending, and starts a new epoch.
  void disconnect();

  std::optional<std::string> last_synced_text() const;
  bool pending() const;
  std::optional<std::string> last_error() const;

 private:
  WallClock clock_;
  std::mutex turn_;
  mutable std::mutex mutex_;
  std::optional<WallTime> last_synced_at_;
  std::optional<std::string> last_error_;
  std::uint64_t epoch_ = 0;
  // The cycles of the current epoch that run or wait.
  std::uint64_t active_ = 0;
};

}  // namespace hollistern::app::sync_client
