// Time as the programs see it. Code with timeouts, windows or time stamps takes a Clock, so tests
// move time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace hollistern {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  // Monotonic time, for measuring how long ago something happened.
  virtual time_point now() const = 0;
  // Wall-clock time in milliseconds since the Unix epoch, for time stamps that other devices read.
  virtual std::uint64_t unix_millis() const = 0;
  // How long a timer of the operating system may sleep, when it waits for `left` to pass on this
  // clock, before it reads this clock again. The system's clock moves with the timer, so all of
  // `left`; a clock that moves only when it is told to must be read again soon.
  virtual duration timer_slice(duration left) const { return left; }
};

// The operating system's clocks. Stateless, shared by every thread.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_millis() const override;
};

SystemClock& system_clock();

}  // namespace hollistern
