#include "transport/socket_connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "transport/errors.h"
#include "transport/output_watcher.h"

namespace framechat {

namespace {
// Vectors gathered into one write: enough to empty a queue of small frames in one call.
constexpr int kWriteVectors = 64;
}  // namespace

SocketConnection::SocketConnection(Fd fd, std::string peerIp, uint16_t peerPort,
                                   OutputWatcher& watcher, OutputLimits limits)
    : Connection(std::move(peerIp), peerPort),
      fd_(std::move(fd)),
      watcher_(watcher),
      limits_(limits) {}

SocketConnection::~SocketConnection() = default;

void SocketConnection::MarkClosing() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked("");
}

void SocketConnection::CloseLocked(std::string reason) {
  if (!closing_.exchange(true, std::memory_order_acq_rel) && !reason.empty()) {
    dropReason_ = std::move(reason);
  }
  // Wakes the owner's blocked read and fails every later write; the descriptor stays open
  // until the last owner of the object lets go.
  ::shutdown(fd_.get(), SHUT_RDWR);
  drained_.notify_all();
}

std::size_t SocketConnection::DroppedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedBytes_;
}

std::string SocketConnection::DropReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropReason_;
}

void SocketConnection::Enqueue(SharedFrame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsClosing()) return;
  if (queue_.empty()) lastProgress_ = Clock::now();
  queue_.Push(std::move(frame));
  ConnectionStats::Add(stats.framesOut, 1);  // operator counters
  if (queue_.bytes() > limits_.maxBytes) {
    stats.SetCloseReason(CloseReason::kQueueOverLimit);  // operator counters
    droppedBytes_ = queue_.bytes();
    CloseLocked("more than " + std::to_string(limits_.maxBytes >> 20) +
                " MiB waiting to be sent");
    DropQueueLocked();
  }
}

void SocketConnection::DropQueueLocked() {
  // A writer in the middle of a send still points into the frames it gathered; it drops the
  // queue itself once it sees the connection closing.
  if (!writing_) queue_.Clear();
  drained_.notify_all();
}

void SocketConnection::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writing_ || watched_ || queue_.empty()) return;
  writing_ = true;
  const bool full = WriteQueued(lock);
  writing_ = false;
  if (!full) return;
  watched_ = true;
  lock.unlock();
  watcher_.Watch(std::static_pointer_cast<SocketConnection>(shared_from_this()));
}

bool SocketConnection::FlushWhenWritable() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!watched_) return false;
  writing_ = true;
  const bool full = WriteQueued(lock);
  writing_ = false;
  if (!full) watched_ = false;
  return full;
}

bool SocketConnection::WriteQueued(std::unique_lock<std::mutex>& lock) {
  iovec vectors[kWriteVectors];
  while (!queue_.empty()) {
    if (IsClosing()) {
      queue_.Clear();
      drained_.notify_all();
      return false;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<std::size_t>(queue_.Gather(vectors, kWriteVectors));
    // Others may queue meanwhile; the bytes gathered stay put, as only the writer removes.
    lock.unlock();
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int err = errno;
    lock.lock();
    if (n > 0) {
      ConnectionStats::Add(stats.bytesOut, static_cast<uint64_t>(n));  // operator counters
      queue_.Consume(static_cast<std::size_t>(n));
      lastProgress_ = Clock::now();
      drained_.notify_all();
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      queue_.Consume(0);
      return true;
    }
    // The peer is gone: nothing queued can reach it any more.
    queue_.Clear();
    CloseLocked("");
    return false;
  }
  return false;
}

bool SocketConnection::CloseIfStalled(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty() || IsClosing()) return false;
  // The kernel wakes writers only once much of its buffer is free, so a slow reader can take
  // bytes for a long time without any write of ours succeeding: what the kernel still holds
  // going down is progress too.
  int unsent = 0;
  if (::ioctl(fd_.get(), SIOCOUTQ, &unsent) == 0) {
    if (unsent < kernelUnsent_) lastProgress_ = now;
    kernelUnsent_ = unsent;
  }
  if (now - lastProgress_ < limits_.noProgress) return false;
  stats.SetCloseReason(CloseReason::kStalledOutput);  // operator counters
  droppedBytes_ = queue_.bytes();
  CloseLocked("it took nothing of its waiting output for " +
              std::to_string(limits_.noProgress.count() / 1000) + " s");
  DropQueueLocked();
  return true;
}

std::size_t SocketConnection::QueuedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.bytes();
}

bool SocketConnection::OutputAbove(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.bytes() > bytes;
}

void SocketConnection::WaitForOutputAtMost(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  drained_.wait(lock, [&] { return queue_.bytes() <= bytes || IsClosing(); });
}

std::size_t SocketConnection::Read(char* buffer, std::size_t capacity,
                                   std::chrono::milliseconds timeout) {
  if (timeout.count() >= 0) {
    pollfd p{fd_.get(), POLLIN, 0};
    auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (r > 0) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw SocketError("poll", errno);
      throw SocketError("recv", ETIMEDOUT);
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, capacity, 0);
    if (n > 0) ConnectionStats::Add(stats.bytesIn, static_cast<uint64_t>(n));  // operator counters
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw SocketError("recv", errno);
  }
}

}  // namespace framechat
