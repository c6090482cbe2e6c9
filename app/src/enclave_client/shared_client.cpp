// The poisonable lock around the shared enclave client.
#include "enclave_client/shared_client.h"

#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace hollistern::app {

SharedEnclaveClient::Guard::Guard(SharedEnclaveClient& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

// The exception count is carried over, not taken afresh, so the baseline stays that of the
// original locking. The source no longer owns the mutex, and its destructor does nothing.
SharedEnclaveClient::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_at_lock_(other.exceptions_at_lock_) {}

SharedEnclaveClient::Guard::~Guard() {
  if (!lock_.owns_lock()) return;  // moved from
  // Poisoned before `lock_` is destroyed, so the next taker already sees the flag. Comparing with
  // the stored count spares a guard taken during unwinding: 1 at lock and 1 at release does not
  // poison.
  if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
}

Result<SharedEnclaveClient::Guard> SharedEnclaveClient::lock() {
  std::unique_lock lock(mutex_);
  if (poisoned_.load()) return fail(std::string(kPoisonedLock));
  Guard guard(*this, std::move(lock));
  if (restart_) {
    // The guard already exists here, so a restart that throws poisons the lock. Without a child
    // pid nothing is restarted.
    if (const auto child = client_.child_pid(); child && child_has_exited(*child)) restart_(client_);
  }
  return guard;
}

void SharedEnclaveClient::set_daemon_restart(DaemonRestart restart) {
  std::lock_guard lock(mutex_);
  restart_ = std::move(restart);
}

bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  // A pid that is no child of ours any more (reaped elsewhere) has ended as well.
  if (waited < 0) return errno == ECHILD;
  // With WNOHANG a child still running also gives success, but leaves `si_pid` at 0.
  return info.si_pid == pid;
}

// Unlike lock(), this never runs the restart, so the client may come with an ended daemon.
std::optional<SharedEnclaveClient::Guard> SharedEnclaveClient::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || poisoned_.load()) return std::nullopt;
  return Guard(*this, std::move(lock));
}

}  // namespace hollistern::app
