/*
 * Keeps a running total of the bytes that registered holders report, and closes the largest
 * holders while that total is past the limit. Set and Release change the counters without the
 * mutex, which guards the holder list that Enforce walks. Register has to come before the first
 * Set, which ignores a holder that is not live.
 */
#include "transport/client_memory_budget.h"

namespace framechat {

void ClientMemoryBudget::Register(MemoryHolder& holder) {
  MutexLock lock(mutex_);
  holders_.insert(&holder);
  holder.live_.store(true, std::memory_order_release);
}

void ClientMemoryBudget::Unregister(MemoryHolder& holder) {
  Release(holder);
  // Waits for a running Enforce, which uses the listed pointers under this lock.
  MutexLock lock(mutex_);
  holders_.erase(&holder);
}

bool ClientMemoryBudget::Set(MemoryHolder& holder, std::size_t bytes) {
  if (!holder.live_.load(std::memory_order_acquire)) return false;
  const std::size_t old = holder.held_.exchange(bytes, std::memory_order_relaxed);
  if (bytes == old) return Over();
  std::size_t now;
  if (bytes > old) {
    // Only the difference is added: going from 100 to 160 bytes adds 60.
    now = total_.fetch_add(bytes - old, std::memory_order_relaxed) + (bytes - old);
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
    // one.
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  } else {
    now = total_.fetch_sub(old - bytes, std::memory_order_relaxed) - (old - bytes);
  }
  return limit_ != 0 && now > limit_;
}

void ClientMemoryBudget::Release(MemoryHolder& holder) {
  // The exchange lets one caller through, so a second Release subtracts nothing.
  if (!holder.live_.exchange(false, std::memory_order_acq_rel)) return;
  total_.fetch_sub(holder.held_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

void ClientMemoryBudget::Enforce() {
  if (!Over()) return;
  MutexLock lock(mutex_);
  while (Over()) {
    MemoryHolder* largest = nullptr;
    // A holder closed for the budget was released: it is no longer live.
    for (MemoryHolder* holder : holders_) {
      if (!holder->live_.load(std::memory_order_acquire)) continue;
      if (!largest || holder->held() > largest->held()) largest = holder;
    }
    // With no live holder left there is nothing to close, and looping on would never end.
    if (!largest) return;
    largest->CloseForMemory();
    // Whatever the holder did, what it held no longer counts: it is on its way out.
    Release(*largest);
  }
}

}  // namespace framechat
