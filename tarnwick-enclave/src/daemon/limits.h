// The limits a connection's requests pass before the dispatcher sees them: a request rate per
// connection, a cap on TOTP codes per connection, and a daemon-wide window on the commands that
// hand out secrets, whose overflow is taken as bulk exfiltration and stops the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "hollistern/clock.h"
#include "types/command.h"

namespace hollistern::enclave {

// The application opens one connection per command; a burst beyond this is not the application.
constexpr std::size_t kMaxRequestsPerWindow = 5;
constexpr std::chrono::seconds kRequestWindow{1};
// Far more codes than a person can use on one connection.
constexpr std::uint32_t kMaxTotpRequestsPerConnection = 50;
// Password and TOTP commands of all connections together: refused from the first count, and the
// daemon stops from the second, so a compromised caller cannot drain the vault.
constexpr std::chrono::seconds kSensitiveWindow{60};
constexpr std::size_t kSensitiveRefuseFrom = 30;
constexpr std::size_t kSensitiveStopFrom = 50;

inline constexpr std::string_view kRateLimitReply = "Rate limit exceeded. Maximum 5 requests per second.";
static_assert(kMaxRequestsPerWindow == 5 && kRequestWindow == std::chrono::seconds(1),
              "kRateLimitReply names the request limit");
inline constexpr std::string_view kTotpLimitReply = "TOTP request limit reached for this session";
inline constexpr std::string_view kSensitiveLimitReply =
    "Sensitive command rate limit exceeded (30/min). Try again shortly.";
static_assert(kSensitiveRefuseFrom == 30 && kSensitiveWindow == std::chrono::minutes(1),
              "kSensitiveLimitReply and the connection's warnings name the sensitive window");

// GeneratePasswordV2 and GetTotpCode: the commands whose replies are secrets for a site.
bool is_sensitive_command(const EnclaveCommand& command);

// The arrival times of sensitive commands within the window, shared by all connections behind one
// lock (held only inside record()).
class SensitiveCommandWindow {
 public:
  // Drops arrivals older than kSensitiveWindow, records `now` (refused commands count too) and
  // returns how many arrivals were in the window before this one.
  std::size_t record(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> arrivals_;
};

// What the limits decide about one parsed command.
struct CommandVerdict {
  enum class Kind {
    Proceed,
    TotpCapReached,  // refused with kTotpLimitReply
    SensitiveLimited,  // refused with kSensitiveLimitReply
    Stop,  // the daemon must stop without a reply
  };
  Kind kind = Kind::Proceed;
  // For sensitive commands: the arrivals already in the window before this one.
  std::size_t sensitive_in_window = 0;
};

// One connection's limits. Not thread-safe: it belongs to the connection's task.
class ConnectionLimits {
 public:
  explicit ConnectionLimits(SensitiveCommandWindow& sensitive) : sensitive_(sensitive) {}

  // The request rate, checked for every non-blank line before it is parsed: false when
  // kMaxRequestsPerWindow requests were admitted within the last kRequestWindow (an arrival exactly
  // that long ago still counts). A refused request is not recorded.
  bool admit_request(Clock::time_point now);

  // The per-connection TOTP cap, then the sensitive window, for a command that was admitted.
  CommandVerdict check_command(const EnclaveCommand& command, Clock::time_point now);

 private:
  SensitiveCommandWindow& sensitive_;
  std::deque<Clock::time_point> requests_;
  std::uint32_t totp_requests_ = 0;
};

}  // namespace hollistern::enclave
