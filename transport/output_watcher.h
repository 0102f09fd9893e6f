#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "transport/fd.h"

namespace framechat {

class SocketConnection;

// One thread that finishes the writes the sockets could not take at once: it waits until a
// full socket has room, writes more, and closes a connection whose peer has taken nothing of
// its waiting bytes for too long. Connections that keep up never reach it.
class OutputWatcher {
 public:
  OutputWatcher();
  ~OutputWatcher();
  OutputWatcher(const OutputWatcher&) = delete;
  OutputWatcher& operator=(const OutputWatcher&) = delete;

  // Throws Error(kSocket) when the thread or its descriptors cannot be had.
  void Start();
  // Ends the thread; the connections still held are let go.
  void Stop();

  // The connection's socket is full: write its queue whenever the socket can take more.
  void Watch(std::shared_ptr<SocketConnection> connection);
  // Lets go of a connection that is ending, so that its descriptor can be closed.
  void Forget(const SocketConnection& connection);

 private:
  void Run();
  void CloseStalled();

  Fd epoll_;
  Fd wake_;  // an eventfd that ends the wait on Stop
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards watched_; taken after a connection's own lock, never before
  std::unordered_map<int, std::shared_ptr<SocketConnection>> watched_;
};

}  // namespace framechat
