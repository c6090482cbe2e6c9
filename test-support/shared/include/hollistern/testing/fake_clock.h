// A clock that moves only when a test moves it. Thread-safe, so a daemon thread may read it while
// the test advances it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "hollistern/clock.h"

namespace hollistern::testing {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic point and at 2026-12-01 00:00:00 UTC on the wall clock.
  FakeClock() = default;
  time_point now() const override { return time_point(std::chrono::nanoseconds(ticks_.load())); }
  std::uint64_t unix_millis() const override {
    return kStartMillis + static_cast<std::uint64_t>(ticks_.load() - kStartTicks) / 1'000'000;
  }
  void advance(std::chrono::nanoseconds by) { ticks_ += by.count(); }
  // A timer waiting on this clock looks at it every millisecond, so a deadline passes moments after
  // the advance() that reaches it.
  duration timer_slice(duration) const override { return kTimerSlice; }

 private:
  static constexpr std::int64_t kStartTicks = 1'000'000'000'000;  // 1000 s after the clock's origin
  static constexpr std::uint64_t kStartMillis = 1'796'083'200'000;
  static constexpr std::chrono::milliseconds kTimerSlice{1};
  std::atomic<std::int64_t> ticks_{kStartTicks};
};

}  // namespace hollistern::testing
