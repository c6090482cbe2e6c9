// The daemon's client sessions: one per accepted connection, numbered from 1 in the order of
// acceptance, valid for a fixed time after the connection was accepted however busy it is, so a
// caller must reconnect (and prove the secret again) at least that often.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "hollistern/clock.h"

namespace hollistern::enclave {

// A stolen or long-lived connection loses its standing after this long.
constexpr std::chrono::seconds kClientSessionLifetime{900};
// How often the server drops the entries of connections that ended without closing cleanly.
constexpr std::chrono::seconds kClientSessionPrunePeriod{300};

struct ClientSession {
  std::uint64_t number = 0;
  Clock::time_point created;
};

// Thread-safe: the counter and the map each have a lock; open() takes the counter's, then the
// map's; every other call takes only the map's.
class ClientSessionTable {
 public:
  explicit ClientSessionTable(const Clock& clock) : clock_(clock) {}
  ClientSessionTable(const ClientSessionTable&) = delete;
  ClientSessionTable& operator=(const ClientSessionTable&) = delete;

  // Enters a session created now under the next number (1 for the first) and returns the number.
  std::uint64_t open();
  // True while the session exists and is younger than kClientSessionLifetime. A creation time
  // later than now (a clock that stepped back) counts as valid.
  bool is_valid(std::uint64_t number) const;
  void remove(std::uint64_t number);
  // Removes every session kClientSessionLifetime old or older; the number removed.
  std::size_t prune();
  std::size_t size() const;

 private:
  const Clock& clock_;
  std::mutex counter_mutex_;
  std::uint64_t last_number_ = 0;
  mutable std::mutex map_mutex_;
  std::map<std::uint64_t, ClientSession> sessions_;
};

}  // namespace hollistern::enclave
