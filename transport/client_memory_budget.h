#pragma once

#include <atomic>
#include <cstddef>
#include <unordered_set>

#include "base/mutex.h"
#include "base/thread_annotations.h"

// One bound on the memory all clients hold together: queued frames at their cost with their
// queue entries, request bodies in progress, read and TLS buffers. Each connection tells the
// budget what it holds now (atomics only); past the limit the one holding most is closed
// first, then the next, until the total is back within it.
namespace framechat {

class ClientMemoryBudget;

// What a connection holds, as the budget sees it.
class MemoryHolder {
 public:
  virtual ~MemoryHolder() = default;
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 protected:
  // Ends the holder because the budget is exceeded. Called under the budget's lock: it may take
  // the holder's own lock, and must release what it holds through ClientMemoryBudget::Release.
  virtual void CloseForMemory() = 0;

 private:
  friend class ClientMemoryBudget;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> live_{false};  // registered and not released
};

class ClientMemoryBudget {
 public:
  // limit 0: no limit (what is held is still counted).
  explicit ClientMemoryBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t total() const { return total_.load(std::memory_order_relaxed); }
  // The most that was ever held at once.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  bool Over() const { return limit_ != 0 && total() > limit_; }

  void Register(MemoryHolder& holder);
  // Leaves the list; call after Release, without the holder's lock.
  void Unregister(MemoryHolder& holder);
  // Sets what holder holds now. Atomics only: callers may hold their own lock. Returns true
  // when the total is past the limit (Enforce, then, once that lock is released).
  bool Set(MemoryHolder& holder, std::size_t bytes);
  // The holder ends: what it held is free, and later Sets are ignored.
  void Release(MemoryHolder& holder);
  // Closes holders, the largest first, until the total is within the limit. Without any
  // holder's lock held.
  void Enforce();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> peak_{0};
  Mutex mutex_;
  std::unordered_set<MemoryHolder*> holders_ GUARDED_BY(mutex_);
};

}  // namespace framechat
