// The sliding-window budget.
#include "core/rate_budget.h"

namespace hollistern::app {

bool RateBudget::spend(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!spent_.empty() && now - spent_.front() >= window_) spent_.pop_front();
  if (spent_.size() >= limit_) return false;
  spent_.push_back(now);
  return true;
}

}  // namespace hollistern::app
