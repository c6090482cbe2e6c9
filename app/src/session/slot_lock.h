// The session manager's slot locks and their one order. A guard names its slot's place in the
// order; debug builds keep, per thread, which places are held and assert that a slot is never taken
// while the thread holds it or a slot later in the order, so two operations can never wait for each
// other. Internal to the session manager.
#pragma once

#include <cassert>
#include <mutex>
#include <shared_mutex>

#include "session/session_manager.h"

namespace hollistern::app::session::detail {

enum class SlotOrder : unsigned {
  State,
  Settings,
  LastTotpActivity,
  LastActivity,
  FailedAttempts,
  LockoutUntil,
  LastValidTotp,
  PendingTotps,
};

// Marks a slot as held by this thread for the guard's lifetime; checks the order before the lock
// is waited for.
class OrderMark {
 public:
#ifndef NDEBUG
  explicit OrderMark(SlotOrder slot) : bit_(1u << static_cast<unsigned>(slot)) {
    assert((held_ & ~(bit_ - 1)) == 0 && "session slot taken out of order");
    held_ |= bit_;
  }
  ~OrderMark() { held_ &= ~bit_; }

 private:
  unsigned bit_;
  static inline thread_local unsigned held_ = 0;
#else
  explicit OrderMark(SlotOrder) {}
#endif
 public:
  OrderMark(const OrderMark&) = delete;
  OrderMark& operator=(const OrderMark&) = delete;
};

template <class Lock, class T>
class SlotGuard {
 public:
  SlotGuard(SlotOrder order, std::shared_mutex& mutex, T& value) : mark_(order), lock_(mutex), value_(value) {}
  T& operator*() const { return value_; }
  T* operator->() const { return &value_; }

 private:
  OrderMark mark_;  // first in, last out: checked before waiting, cleared after unlocking
  Lock lock_;
  T& value_;
};

template <class T>
SlotGuard<std::shared_lock<std::shared_mutex>, const T> read_slot(SlotOrder order, const Slot<T>& slot) {
  return {order, slot.mutex, slot.value};
}

template <class T>
SlotGuard<std::unique_lock<std::shared_mutex>, T> write_slot(SlotOrder order, Slot<T>& slot) {
  return {order, slot.mutex, slot.value};
}

}  // namespace hollistern::app::session::detail
