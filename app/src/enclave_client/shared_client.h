// The application's one enclave client behind the lock that every user of the daemon takes for a
// whole operation: the start thread, the command tasks, the browser bridge. A holder that leaves by
// an exception may have left the client half changed, so the lock is then poisoned for the rest of
// the run and every later taker is refused.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "enclave_client/client.h"
#include "hollistern/error.h"

namespace hollistern::app {

// What every taker of a poisoned lock answers.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class SharedEnclaveClient {
 public:
  // The lock held: the client for the guard's lifetime. Released by the destructor; a destructor
  // that runs while an exception leaves the holder's scope poisons the lock first.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    EnclaveClient& client() const { return owner_->client_; }

   private:
    friend class SharedEnclaveClient;
    Guard(SharedEnclaveClient& owner, std::unique_lock<std::mutex> lock);

    SharedEnclaveClient* owner_;
    std::unique_lock<std::mutex> lock_;
    // Exceptions in flight when the lock was taken: more of them at release means one is leaving.
    int exceptions_at_lock_;
  };

  explicit SharedEnclaveClient(EnclaveClient client) : client_(std::move(client)) {}
  SharedEnclaveClient(const SharedEnclaveClient&) = delete;
  SharedEnclaveClient& operator=(const SharedEnclaveClient&) = delete;

  // What brings back a daemon this client started once it has ended (its process exited, however):
  // run under the lock by lock(), before the taker gets the client. It decides itself how often it
  // acts. Takes the lock to set it.
  using DaemonRestart = std::function<void(EnclaveClient&)>;
  void set_daemon_restart(DaemonRestart restart);

  // Waits for the lock, however long another holder keeps it; with a restart set and the started
  // daemon ended, runs the restart first. Fails with kPoisonedLock, the lock let go at once, when an
  // earlier holder left by an exception.
  Result<Guard> lock();
  // The lock when it is free and not poisoned, else nothing; never waits.
  std::optional<Guard> try_lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  EnclaveClient client_;
  DaemonRestart restart_;
};

// Whether the process `pid`, a child of ours, has exited; it is left to be reaped.
bool child_has_exited(pid_t pid);

}  // namespace hollistern::app
