// The client-session table behind its two locks.
#include "daemon/client_sessions.h"

#include <iterator>

namespace hollistern::enclave {
namespace {

bool expired(const ClientSession& session, Clock::time_point now) {
  return now >= session.created && now - session.created >= kClientSessionLifetime;
}

}  // namespace

std::uint64_t ClientSessionTable::open() {
  std::lock_guard counter(counter_mutex_);
  const std::uint64_t number = ++last_number_;
  std::lock_guard map(map_mutex_);
  sessions_[number] = ClientSession{number, clock_.now()};
  return number;
}

bool ClientSessionTable::is_valid(std::uint64_t number) const {
  std::lock_guard map(map_mutex_);
  auto found = sessions_.find(number);
  return found != sessions_.end() && !expired(found->second, clock_.now());
}

void ClientSessionTable::remove(std::uint64_t number) {
  std::lock_guard map(map_mutex_);
  sessions_.erase(number);
}

std::size_t ClientSessionTable::prune() {
  const auto now = clock_.now();
  std::lock_guard map(map_mutex_);
  return std::erase_if(sessions_, [now](const auto& entry) { return expired(entry.second, now); });
}

std::size_t ClientSessionTable::size() const {
  std::lock_guard map(map_mutex_);
  return sessions_.size();
}

}  // namespace hollistern::enclave
