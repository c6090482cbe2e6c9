// A budget of events per sliding window, shared by threads: how the application keeps the browser
// bridge's share of the daemon's secret-bearing commands below the daemon's own limits, so that a
// browser cannot push the daemon into its flood stop and leave the page without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

#include "hollistern/clock.h"

namespace hollistern::app {

// The bridge may ask the daemon for this many passwords and TOTP codes in any minute; the daemon
// refuses from 30 and stops from 50, and the page needs room of its own.
inline constexpr std::size_t kBridgeDaemonBudget = 20;
inline constexpr auto kBridgeDaemonWindow = std::chrono::seconds(60);

class RateBudget {
 public:
  RateBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Spends one unit at `now` and answers true, or answers false when `limit` were spent within the
  // window before `now` (a refusal spends nothing). Takes the budget's own lock only.
  bool spend(Clock::time_point now);
  // Whether spend(now) would succeed; spends nothing.
  bool available(Clock::time_point now);

 private:
  // Drops what was spent before the window that ends at `now`; the caller holds the lock.
  void forget_before(Clock::time_point now);

  const std::size_t limit_;
  const Clock::duration window_;
  std::mutex mutex_;
  std::deque<Clock::time_point> spent_;
};

}  // namespace hollistern::app
