// CLOCK_BOOTTIME behind the Clock seam.
#include "session/boot_clock.h"

#include <time.h>

namespace hollistern::app::session {

BootClock::time_point BootClock::now() const {
  timespec ts{};
  // CLOCK_BOOTTIME exists on every kernel this program runs on; it cannot fail with a valid id.
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(
      std::chrono::duration_cast<duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

BootClock& boot_clock() {
  static BootClock clock;
  return clock;
}

}  // namespace hollistern::app::session
