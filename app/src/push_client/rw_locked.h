// A value behind a readers-writer lock of its own, for the push client's members that the command
// bodies and the connection task share by reference count: each operation holds the lock only for
// its copy, look-up or change, and never while it waits for anything else.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace hollistern::app::push_client {

template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // A copy, taken under the read lock.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Replaces the value under the write lock.
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // `reader(const T&)` under the read lock; its result is returned. It must not keep a reference.
  template <class Reader>
  auto read(Reader&& reader) const -> std::invoke_result_t<Reader, const T&> {
    std::shared_lock lock(mutex_);
    return std::forward<Reader>(reader)(value_);
  }
  // `writer(T&)` under the write lock; its result is returned. It must not keep a reference.
  template <class Writer>
  auto write(Writer&& writer) -> std::invoke_result_t<Writer, T&> {
    std::unique_lock lock(mutex_);
    return std::forward<Writer>(writer)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace hollistern::app::push_client
