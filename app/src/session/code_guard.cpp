// The bridge's session-code guard: sliding issue windows and the doubling pause after wrong tries.
#include "session/code_guard.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace hollistern::app::session {
namespace {

// A run of wrong tries is forgotten this long after its last try, so the records of pairs that
// nobody asks for any more do not pile up; far longer than the longest pause, so that waiting
// gains a guesser nothing.
constexpr auto kForgetWrongTriesAfter = 24h;

void drop_before(std::deque<Clock::time_point>& times, Clock::time_point now) {
  while (!times.empty() && now - times.front() >= kCodeIssueWindow) times.pop_front();
}

Clock::duration pause_after(std::uint32_t wrong_in_a_row) {
  Clock::duration pause = kFirstCodePause;
  for (std::uint32_t extra = wrong_in_a_row - kWrongTriesBeforePause; extra > 0 && pause < kLongestCodePause; --extra) {
    pause *= 2;
  }
  return std::min<Clock::duration>(pause, kLongestCodePause);
}

}  // namespace

std::optional<CodeRefusal> CodeGuard::admit_issue(const Pair& pair, Clock::time_point now) {
  sweep(now);
  if (paused(pair, now)) return CodeRefusal::PairPaused;
  PairRecord& record = pairs_[pair];
  if (issued_.size() >= kCodesPerWindow || record.issued.size() >= kCodesPerPairPerWindow) {
    if (record.issued.empty() && record.wrong_in_a_row == 0) pairs_.erase(pair);
    return CodeRefusal::TooManyRequests;
  }
  record.issued.push_back(now);
  issued_.push_back(now);
  return std::nullopt;
}

bool CodeGuard::paused(const Pair& pair, Clock::time_point now) const {
  const auto found = pairs_.find(pair);
  return found != pairs_.end() && found->second.paused_until && now < *found->second.paused_until;
}

void CodeGuard::record_wrong(const Pair& pair, Clock::time_point now) {
  PairRecord& record = pairs_[pair];
  if (record.wrong_in_a_row < std::numeric_limits<std::uint32_t>::max()) ++record.wrong_in_a_row;
  record.last_wrong = now;
  if (record.wrong_in_a_row >= kWrongTriesBeforePause) record.paused_until = now + pause_after(record.wrong_in_a_row);
}

void CodeGuard::record_right(const Pair& pair) {
  const auto found = pairs_.find(pair);
  if (found == pairs_.end()) return;
  found->second.wrong_in_a_row = 0;
  found->second.paused_until.reset();
}

void CodeGuard::forgive_all() {
  for (auto& [pair, record] : pairs_) {
    record.wrong_in_a_row = 0;
    record.paused_until.reset();
  }
}

void CodeGuard::sweep(Clock::time_point now) {
  drop_before(issued_, now);
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    PairRecord& record = it->second;
    drop_before(record.issued, now);
    if (record.wrong_in_a_row > 0 && now - record.last_wrong >= kForgetWrongTriesAfter) {
      record.wrong_in_a_row = 0;
      record.paused_until.reset();
    }
    const bool pausing = record.paused_until && now < *record.paused_until;
    const bool empty = record.issued.empty() && record.wrong_in_a_row == 0 && !pausing;
    it = empty ? pairs_.erase(it) : std::next(it);
  }
}

}  // namespace hollistern::app::session
