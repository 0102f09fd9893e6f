#include "transport/io_pool.h"

#include <sched.h>

#include <system_error>

#include "transport/errors.h"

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

IoPool::IoPool(unsigned threads)
    : threads_(threads > 0 ? threads : UsableCores()),
      context_(static_cast<int>(threads_)) {}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  if (!running_.empty()) return;
  if (context_.stopped()) context_.restart();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      context_.get_executor());
  try {
    for (unsigned i = 0; i < threads_; ++i) {
      running_.emplace_back([this] { context_.run(); });
    }
  } catch (const std::system_error& e) {
    Stop();
    throw SocketError("start the network threads", e.code().value());
  }
}

void IoPool::Stop() {
  work_.reset();
  for (auto& t : running_) t.join();
  running_.clear();
}

}  // namespace framechat
