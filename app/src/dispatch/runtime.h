// Where the page's commands run: worker threads in two pools, so that commands that wait for the
// enclave client's lock queue among themselves and never hold up a command that needs no daemon,
// and timers for work that is due later. The interface lets tests run tasks their own way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace hollistern::app::dispatch {

enum class Pool {
  General,  // commands that need no daemon
  Enclave,  // commands that take the enclave client's lock
};

class TaskRunner {
 public:
  using Task = std::move_only_function<void()>;
  virtual ~TaskRunner() = default;

  // Runs `task` on a worker of `pool`; returns at once.
  virtual void post(Pool pool, Task task) = 0;
  // Runs `task` on a general worker once `delay` has passed; returns at once. The wait holds no thread.
  virtual void post_after(std::chrono::milliseconds delay, Task task) = 0;
};

// Enough general workers that a few slow key-store or bus calls leave others free.
inline constexpr std::size_t kGeneralWorkers = 4;
// Daemon exchanges are one at a time under the lock; a second worker lets a command do its own work
// before the lock (a PIN check) while another one holds it.
inline constexpr std::size_t kEnclaveWorkers = 2;

// The real runtime. Destruction waits for running tasks and drops the queued ones and the pending
// timers (each dropped task is destroyed, never run).
class WorkerPools final : public TaskRunner {
 public:
  WorkerPools(std::size_t general_workers = kGeneralWorkers, std::size_t enclave_workers = kEnclaveWorkers);
  ~WorkerPools() override;
  WorkerPools(const WorkerPools&) = delete;
  WorkerPools& operator=(const WorkerPools&) = delete;

  void post(Pool pool, Task task) override;
  void post_after(std::chrono::milliseconds delay, Task task) override;

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace hollistern::app::dispatch
