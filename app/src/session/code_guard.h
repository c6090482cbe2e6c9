// The guard in front of the session codes the browser bridge asks for: wrong tries count per pair
// (site, username) across codes and pause the pair for a growing time, and codes are issued at a
// bounded rate per pair and in all, so that guessing a six-digit code stays hopeless and a browser
// cannot flood the desktop with notifications. The page's own generator is not guarded. Not thread
// safe: the session manager keeps it beside its pending codes, under the same slot lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "hollistern/clock.h"

namespace hollistern::app::session {

using namespace std::chrono_literals;

// Wrong tries in a row on a pair after which the pair pauses.
inline constexpr std::uint32_t kWrongTriesBeforePause = 5;
// The first pause; every further wrong try in a row doubles it, up to the longest.
inline constexpr auto kFirstCodePause = 60s;
inline constexpr auto kLongestCodePause = 1h;
// Codes issued to the bridge within any window of this length: per pair, and over all pairs.
inline constexpr auto kCodeIssueWindow = 60s;
inline constexpr std::size_t kCodesPerPairPerWindow = 3;
inline constexpr std::size_t kCodesPerWindow = 20;

// Why no code is issued.
enum class CodeRefusal {
  PairPaused,  // the pair's pause after wrong tries runs
  TooManyRequests,  // the pair's or the overall issue rate is spent
};

class CodeGuard {
 public:
  using Pair = std::pair<std::string, std::string>;  // (site, username)

  // Nothing when a code may be issued to `pair` now, and then counts it as issued; else the refusal.
  std::optional<CodeRefusal> admit_issue(const Pair& pair, Clock::time_point now);
  // Whether the pair's pause runs at `now`; while it does, even a right code is refused.
  bool paused(const Pair& pair, Clock::time_point now) const;
  // Counts one wrong try on the pair; from the kWrongTriesBeforePause-th in a row on, each starts
  // a pause twice as long as the one before (the first kFirstCodePause, at most kLongestCodePause).
  void record_wrong(const Pair& pair, Clock::time_point now);
  // A right code ends the pair's run of wrong tries and its pause.
  void record_right(const Pair& pair);
  // An unlock of the application ends every run of wrong tries and every pause; the issue rates stay.
  void forgive_all();

  // How many pairs the guard remembers; records with nothing left to hold are swept on each issue.
  std::size_t remembered_pairs() const { return pairs_.size(); }

 private:
  struct PairRecord {
    std::uint32_t wrong_in_a_row = 0;
    Clock::time_point last_wrong{};
    std::optional<Clock::time_point> paused_until;
    std::deque<Clock::time_point> issued;  // within the last window
  };

  void sweep(Clock::time_point now);

  std::map<Pair, PairRecord> pairs_;
  std::deque<Clock::time_point> issued_;  // over all pairs, within the last window
};

}  // namespace hollistern::app::session
