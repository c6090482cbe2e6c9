// The sliding-window budget.
#include "core/rate_budget.h"

namespace hollistern::app {

// Spend times queue oldest first, and both calls drop expired ones from the front before counting,
// so callers should pass non-decreasing times.
void RateBudget::forget_before(Clock::time_point now) {
  while (!spent_.empty() && now - spent_.front() >= window_) spent_.pop_front();
}

bool RateBudget::spend(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forget_before(now);
  if (spent_.size() >= limit_) return false;
  spent_.push_back(now);
  return true;
}

// Another thread may spend the last unit after this returns.
bool RateBudget::available(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forget_before(now);
  return spent_.size() < limit_;
}

}  // namespace hollistern::app
