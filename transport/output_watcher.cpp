/*
 * Runs one thread around an epoll set to finish writes to sockets that were full. Watch arms a
 * descriptor for one wake; Run then looks the connection up in watched_, lets it write and arms it
 * again if it asks for that. The same thread regularly checks the watched connections for stalls.
 * Start must come before Watch, as it creates the epoll descriptor.
 */
#include "transport/output_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "transport/errors.h"
#include "transport/socket_connection.h"

namespace framechat {

namespace {
// How often stalled connections are looked for; a stall is closed within this of its limit.
constexpr int kStallCheckMs = 250;
}  // namespace

OutputWatcher::OutputWatcher() = default;

// Destroying a std::thread that is still joinable would end the process.
OutputWatcher::~OutputWatcher() { Stop(); }

void OutputWatcher::Start() {
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throw SocketError("epoll_create1", errno);
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw SocketError("eventfd", errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    throw SocketError("epoll_ctl", errno);
  }
  // Cleared before the thread starts, or a Run after an earlier Stop would end at once.
  stopping_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    throw SocketError("start the output thread", e.code().value());
  }
}

void OutputWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // Makes the wait return now instead of after up to kStallCheckMs; stopping_ is already set when
  // the thread wakes.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.clear();
}

void OutputWatcher::Watch(std::shared_ptr<SocketConnection> connection) {
  const int fd = connection->fd();
  epoll_event event{};
  // One-shot: the connection is written once per wake, then armed again if still full.
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.fd = fd;
  std::lock_guard<std::mutex> lock(mutex_);
  // An entry stays after its one-shot wake, merely disarmed, so a descriptor already known needs
  // MOD; ADD would fail.
  auto [it, added] = watched_.try_emplace(fd, std::move(connection));
  if (::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    // Without the watch nothing would ever write the rest: end the connection instead.
    it->second->MarkClosing();
  }
}

void OutputWatcher::Forget(const SocketConnection& connection) {
  std::shared_ptr<SocketConnection> last;  // let go outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watched_.find(connection.fd());
  // The number may by now belong to another connection, whose watch must stay.
  if (it == watched_.end() || it->second.get() != &connection) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd(), nullptr);
  last = std::move(it->second);
  watched_.erase(it);
}

void OutputWatcher::Run() {
  std::vector<epoll_event> events(256);
  auto nextCheck = Clock::now() + std::chrono::milliseconds(kStallCheckMs);
  while (!stopping_) {
    // On failure n is -1 and the loop below is skipped; the timeout keeps stall checks running
    // when no socket wakes.
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                         kStallCheckMs);
    for (int i = 0; i < n && !stopping_; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_.get()) continue;
      std::shared_ptr<SocketConnection> connection;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watched_.find(fd);
        if (it != watched_.end()) connection = it->second;
      }
      if (!connection) continue;
      if (connection->FlushWhenWritable()) Watch(connection);
    }
    if (Clock::now() >= nextCheck) {
      CloseStalled();
      nextCheck = Clock::now() + std::chrono::milliseconds(kStallCheckMs);
    }
  }
}

// Copies the pointers first, so that mutex_ is free during CloseIfStalled: a connection's own lock
// must not be taken under it. The copies keep each connection alive meanwhile.
void OutputWatcher::CloseStalled() {
  std::vector<std::shared_ptr<SocketConnection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.reserve(watched_.size());
    for (auto& [fd, connection] : watched_) all.push_back(connection);
  }
  const auto now = Clock::now();
  for (auto& connection : all) connection->CloseIfStalled(now);
}

}  // namespace framechat
