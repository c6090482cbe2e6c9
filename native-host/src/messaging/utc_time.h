// Calendar time as the host keeps it: UTC instants to the nanosecond, the wall clock they come from
// (a seam, so tests move time by hand), and the RFC 3339 texts of the sessions file and the replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hollistern::host {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Where the host reads the current time.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual UtcTime now() const = 0;
};

// The system's real-time clock.
class SystemWallClock final : public WallClock {
 public:
  UtcTime now() const override;
};
const WallClock& system_wall_clock();

// Whole seconds since 1970-01-01T00:00:00Z, the fraction dropped. A clock set before 1970 is a fault
// of the machine that the host cannot serve through: it stops with "Time went backwards".
std::uint64_t unix_time_now(const WallClock& clock);

// How the offset of a written time reads: "Z" in the sessions file, "+00:00" in reply data.
enum class UtcSuffix { Z, Offset };

// "2025-03-01T12:00:00Z", with a fraction only when the nanoseconds are not zero, in 3, 6 or 9
// digits (the fewest that hold it exactly): "2025-03-01T12:00:00.250Z".
std::string format_rfc3339(UtcTime time, UtcSuffix suffix = UtcSuffix::Z);

// An RFC 3339 date-time in any offset ("Z", "+hh:mm" or "-hh:mm"; "T" and "Z" in either case, a blank
// allowed for "T"), converted to UTC. Fraction digits past the ninth are read and dropped; a leap
// second (:60) counts as the first instant of the next second. Nothing when the text is no such time.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace hollistern::host
