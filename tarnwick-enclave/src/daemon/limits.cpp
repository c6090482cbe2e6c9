// The request limits: sliding windows over monotonic time, so tests drive them with a fake clock.
#include "daemon/limits.h"

#include <variant>

namespace hollistern::enclave {
namespace {

// Forgets arrivals strictly older than `window` before `now`.
void drop_older_than(std::deque<Clock::time_point>& arrivals, Clock::time_point now, Clock::duration window) {
  while (!arrivals.empty() && arrivals.front() < now - window) arrivals.pop_front();
}

}  // namespace

bool is_sensitive_command(const EnclaveCommand& command) {
  return std::holds_alternative<command::GeneratePasswordV2>(command) ||
         std::holds_alternative<command::GetTotpCode>(command);
}

std::size_t SensitiveCommandWindow::record(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_older_than(arrivals_, now, kSensitiveWindow);
  // Counted before the push, so the result leaves out the current arrival: the 31st command inside
  // the window gets 30.
  const std::size_t before = arrivals_.size();
  arrivals_.push_back(now);
  return before;
}

bool ConnectionLimits::admit_request(Clock::time_point now) {
  drop_older_than(requests_, now, kRequestWindow);
  if (requests_.size() >= kMaxRequestsPerWindow) return false;
  // Only admitted requests reach this line, so the deque never holds more than
  // kMaxRequestsPerWindow entries and retries while refused do not prolong the wait.
  requests_.push_back(now);
  return true;
}

CommandVerdict ConnectionLimits::check_command(const EnclaveCommand& command, Clock::time_point now) {
  if (std::holds_alternative<command::GetTotpCode>(command)) {
    // Stops counting at 51, so the counter cannot wrap back under the cap; the 50th request
    // passes, the 51st does not.
    if (totp_requests_ <= kMaxTotpRequestsPerConnection) ++totp_requests_;
    if (totp_requests_ > kMaxTotpRequestsPerConnection) {
      // Returns before record(), so capped requests add nothing to the window shared by all
      // connections.
      return {CommandVerdict::Kind::TotpCapReached, 0};
    }
  }
  if (!is_sensitive_command(command)) return {};
  const std::size_t in_window = sensitive_.record(now);
  // Tested before the lower threshold, which a count of 50 also meets; the other order would never
  // yield Stop.
  if (in_window >= kSensitiveStopFrom) return {CommandVerdict::Kind::Stop, in_window};
  if (in_window >= kSensitiveRefuseFrom) return {CommandVerdict::Kind::SensitiveLimited, in_window};
  return {CommandVerdict::Kind::Proceed, in_window};
}

}  // namespace hollistern::enclave
