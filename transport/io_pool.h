#pragma once

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace framechat {

// The threads that run every socket's work. Each connection's work runs in order on a strand
// of its own, so any pool thread may run it and none ever waits for a peer.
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

  asio::io_context& context() { return context_; }
  unsigned threads() const { return threads_; }

 private:
  const unsigned threads_;
  asio::io_context context_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> running_;
};

// Cores this process may run on (its affinity mask), at least 1.
unsigned UsableCores();

}  // namespace framechat
