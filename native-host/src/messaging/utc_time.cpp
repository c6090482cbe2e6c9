// RFC 3339 by hand: g++ 12's library has the calendar types but neither std::format for them nor
// std::chrono::parse.
#include "messaging/utc_time.h"

#include <fmt/format.h>

#include "diagnostics/host_log.h"

namespace hollistern::host {
namespace {

using std::chrono::nanoseconds;

// A fixed run of decimal digits at `at`, or nothing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The whole run must lie inside the text, so the loop can index freely and parse_rfc3339 can
  // probe fixed positions without checking the length first.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The bounds test comes first, so a text that ends early gives false instead of a read past its
// end.
bool char_at(std::string_view text, std::size_t at, char expected) { return at < text.size() && text[at] == expected; }

}  // namespace

UtcTime SystemWallClock::now() const {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

const WallClock& system_wall_clock() {
  // Built on the first call and kept until the program ends, so holders such as SessionManager can
  // store the reference.
  static const SystemWallClock clock;
  return clock;
}

std::uint64_t unix_time_now(const WallClock& clock) {
  // Rounds down, not toward zero: half a second before 1970 gives -1 and is caught below, where
  // truncation would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
  if (seconds < 0) stop_host("Time went backwards");
  return static_cast<std::uint64_t>(seconds);
}

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  // Rounding down to the day keeps the time of day non-negative for instants before 1970 too.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const std::int64_t fraction = clock.subseconds().count();
  // Picks the shortest exact group of digits: 250,000,000 ns becomes ".250", 250,000 ns becomes
  // ".000250" and 1 ns becomes ".000000001".
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  // date-fullyear "-" date-month "-" date-mday
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  // The three fields must be known to be present before they are dereferenced to build the date.
  if (!year || !month || !day || !char_at(text, 4, '-') || !char_at(text, 7, '-')) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses dates the calendar lacks, such as month 13 or 2025-02-29.
  if (!date.ok()) return std::nullopt;
  if (text.size() <= 10 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;

  // time-hour ":" time-minute ":" time-second [time-secfrac]
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || !char_at(text, 13, ':') || !char_at(text, 16, ':')) return std::nullopt;
  // Second 60 is accepted at any minute and simply added below: 23:59:60 makes 86,400 seconds,
  // which is midnight of the next day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (char_at(text, at, '.')) {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Stopping at nine digits keeps the value below one second; later digits still advance the
      // position so that the offset is found after them.
      if (count < 9) fraction = fraction * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" has count 2 and value 25, and seven more
    // factors of ten give 250,000,000.
    for (std::size_t i = count; i < 9; ++i) fraction *= 10;
  }

  // time-offset: "Z" / ("+" / "-") time-hour ":" time-minute
  std::int64_t offset_seconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    // The position still points at the sign, so the hour starts one past it, the colon is at three
    // and the minute at four, six characters in all.
    const auto offset_hour = digits(text, at + 1, 2);
    const auto offset_minute = digits(text, at + 4, 2);
    if (!offset_hour || !offset_minute || !char_at(text, at + 3, ':') || *offset_hour > 23 || *offset_minute > 59) {
      return std::nullopt;
    }
    // The sign is read here, before the position moves past the offset.
    offset_seconds = (*offset_hour * 3600 + *offset_minute * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (at != text.size()) return std::nullopt;

  const std::int64_t seconds_of_day = *hour * 3600 + *minute * 60 + *second;
  const auto local = std::chrono::sys_days(date) + std::chrono::seconds(seconds_of_day) + nanoseconds(fraction);
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00:00+02:00 gives 7,200
  // seconds and becomes 10:00:00Z.
  return UtcTime(local - std::chrono::seconds(offset_seconds));
}

}  // namespace hollistern::host
