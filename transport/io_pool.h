#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "transport/outbox.h"

namespace framechat {

// The threads that run every socket's work: one event loop (io_context) per thread, each with
// the connections handed to it. A connection's work runs in order on a strand of its own and
// never waits for a peer; other threads write to its socket directly and post to its strand
// only when it must wait for room. One loop per thread spares every event a hand-over between
// threads, which measured costs more than the work itself.
class IoPool {
 public:
  // threads 0: as many as there are cores the process may use.
  explicit IoPool(unsigned threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the threads. Throws Error(kSocket) when the system refuses one; those started are
  // stopped again then.
  void Start();
  // Lets the threads finish what is queued and joins them. Idempotent.
  void Stop();

  // The first loop: for the listener and the server's own timers.
  asio::io_context& context() { return *contexts_.front(); }
  // The loop for the next connection, in turn.
  asio::io_context& Next();
  unsigned threads() const { return static_cast<unsigned>(contexts_.size()); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<asio::steady_timer>> reactors_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> running_;
  std::atomic<unsigned> next_{0};
};

// What the handlers of one network thread queue for others, written once the handlers that
// were ready together have run: a burst of frames from many clients leaves in one write per
// receiver, as an event loop writes at the end of its turn. On a thread that runs no loop
// (slow work), nothing is gathered: null.
Outbox* LoopOutbox();

// The number of units of work gathered in the loop outbox since it was last written; the
// caller writes it early past a bound, so that the first frames are not held back long.
unsigned& LoopOutboxUnits();

// Cores this process may run on (its affinity mask), at least 1.
unsigned UsableCores();

}  // namespace framechat
