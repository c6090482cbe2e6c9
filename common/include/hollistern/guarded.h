// A value behind a mutex of its own: lock() hands out access for as long as the guard lives, so
// nobody reaches the value without its lock. Used for the shared state of the daemon's stores and
// of the application's managed objects; their holders take it for one use, never across a wait.
#pragma once

#include <mutex>
#include <utility>

namespace hollistern {

// Mutexes here do not poison: a holder that fails cannot leave the value unusable.
template <class T>
class Guarded {
 public:
  // The lock held: the value for the guard's lifetime.
  class Guard {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    friend class Guarded;
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() : value_() {}
  // The value made from `args`.
  template <class First, class... Rest>
  explicit Guarded(First&& first, Rest&&... rest) : value_(std::forward<First>(first), std::forward<Rest>(rest)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock.
  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace hollistern
