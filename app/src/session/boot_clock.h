// The application's session clock: CLOCK_BOOTTIME, which keeps counting while the machine is
// suspended, so a session left unlocked over a suspend has used up that time when the machine wakes.
#pragma once

#include "hollistern/clock.h"

namespace hollistern::app::session {

class BootClock final : public Clock {
 public:
  // Nanoseconds since boot, suspend included.
  time_point now() const override;
  std::uint64_t unix_millis() const override { return system_clock().unix_millis(); }
};

// The process's boot clock. Stateless, shared by every thread.
BootClock& boot_clock();

}  // namespace hollistern::app::session
