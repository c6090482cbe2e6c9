// A shared object of the application's managed state behind the one lock that its users take around
// each use of it: the page's commands and the bridge hold it for one call and never across a daemon
// call, a notification or a wait.
#pragma once

#include <mutex>
#include <utility>

namespace hollistern::app {

template <class T>
class Guarded {
 public:
  // The lock held: the object for the guard's lifetime.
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

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock.
  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace hollistern::app
