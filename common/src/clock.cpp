// The operating system's clocks behind the Clock seam.
#include "hollistern/clock.h"

namespace hollistern {

std::uint64_t SystemClock::unix_millis() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

SystemClock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace hollistern
