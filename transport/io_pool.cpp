#include "transport/io_pool.h"

#include <sched.h>

#include <asio/post.hpp>
#include <system_error>

#include "base/errors.h"

namespace framechat {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

// The loop outbox of the thread running now, and the loop it belongs to.
struct ThreadLoop {
  asio::io_context* context = nullptr;
  Outbox outbox;
  bool flushPosted = false;
  unsigned units = 0;
};
thread_local ThreadLoop threadLoop;

}  // namespace

Outbox* LoopOutbox() {
  ThreadLoop& loop = threadLoop;
  if (!loop.context) return nullptr;
  if (!loop.flushPosted) {
    // Runs after the handlers already queued: those that were ready with this one.
    loop.flushPosted = true;
    asio::post(*loop.context, [] {
      ThreadLoop& self = threadLoop;
      self.flushPosted = false;
      self.units = 0;
      self.outbox.Flush();
    });
  }
  return &loop.outbox;
}

unsigned& LoopOutboxUnits() { return threadLoop.units; }

IoPool::IoPool(unsigned threads) {
  const unsigned n = threads > 0 ? threads : UsableCores();
  for (unsigned i = 0; i < n; ++i) {
    // One thread runs each loop, but other threads post to it.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Its descriptors (epoll, timers) are taken now, not when the first client is handed to
    // it, when descriptors may have run out.
    reactors_.push_back(std::make_unique<asio::steady_timer>(*contexts_.back()));
  }
}

IoPool::~IoPool() { Stop(); }

asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::Start() {
  if (!running_.empty()) return;
  for (auto& context : contexts_) {
    if (context->stopped()) context->restart();
    work_.push_back(asio::make_work_guard(*context));
  }
  try {
    for (auto& context : contexts_) {
      running_.emplace_back([c = context.get()] {
        threadLoop.context = c;
        for (;;) {
          // A handler that throws ends only its own piece of work; the loop goes on.
          try {
            c->run();
            break;
          } catch (...) {
          }
        }
        // Whatever the last handlers gathered still goes out.
        threadLoop.outbox.Flush();
        threadLoop.context = nullptr;
      });
    }
  } catch (const std::system_error& e) {
    Stop();
    throw SocketError("start the network threads", e.code().value());
  }
}

void IoPool::Stop() {
  for (auto& guard : work_) guard.reset();
  work_.clear();
  for (auto& t : running_) t.join();
  running_.clear();
}

}  // namespace framechat
