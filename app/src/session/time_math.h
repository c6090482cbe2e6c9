// Time arithmetic of the session rules. Settings are unsigned 64-bit minutes or seconds that the
// page may set to any value; every conversion and sum saturates instead of wrapping, and a limit is
// compared with the exact elapsed time (nanoseconds). Internal to the session manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "hollistern/clock.h"

namespace hollistern::app::session {

inline constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();

// `minutes` × 60, at most the largest count.
constexpr std::uint64_t minutes_to_seconds(std::uint64_t minutes) {
  return minutes > kMaxSeconds / 60 ? kMaxSeconds : minutes * 60;
}

// `seconds` as a clock duration, at most the longest one the clock holds.
constexpr Clock::duration seconds_duration(std::uint64_t seconds) {
  constexpr auto kLongest = Clock::duration::max();
  constexpr auto kLongestSeconds = std::chrono::duration_cast<std::chrono::seconds>(kLongest).count();
  if (seconds > static_cast<std::uint64_t>(kLongestSeconds)) return kLongest;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// `at` + `by` (by >= 0), at most the clock's last instant.
constexpr Clock::time_point add_saturating(Clock::time_point at, Clock::duration by) {
  if (by > Clock::time_point::max() - at) return Clock::time_point::max();
  return at + by;
}

// Time since `then`, never negative.
inline Clock::duration elapsed_since(const Clock& clock, Clock::time_point then) {
  const auto elapsed = clock.now() - then;
  return elapsed < Clock::duration::zero() ? Clock::duration::zero() : elapsed;
}

constexpr std::uint64_t whole_seconds(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Whether `elapsed` (>= 0) is strictly longer than `limit` seconds; exactly the limit is not.
constexpr bool exceeds(Clock::duration elapsed, std::uint64_t limit) {
  const std::uint64_t whole = whole_seconds(elapsed);
  const bool fraction = elapsed - std::chrono::seconds(static_cast<std::int64_t>(whole)) > Clock::duration::zero();
  return whole > limit || (whole == limit && fraction);
}

// Whole seconds of `limit` left after `elapsed` (the fraction cut off), or nothing once `elapsed`
// exceeds the limit. Exactly the limit leaves 0.
constexpr std::optional<std::uint64_t> seconds_left(Clock::duration elapsed, std::uint64_t limit) {
  if (exceeds(elapsed, limit)) return std::nullopt;
  const std::uint64_t whole = whole_seconds(elapsed);
  const bool fraction = elapsed - std::chrono::seconds(static_cast<std::int64_t>(whole)) > Clock::duration::zero();
  return limit - whole - (fraction ? 1 : 0);
}

}  // namespace hollistern::app::session
