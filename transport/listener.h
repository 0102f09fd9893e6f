#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport/fd.h"
#include "transport/limits.h"
#include "transport/output_watcher.h"
#include "transport/socket_connection.h"

namespace framechat {

// What the server does in the life of one connection, all on that connection's own thread:
// ServerConnect once, ServerExecute until it returns false or throws, ServerDisconnect once.
class ConnectionHandlers {
 public:
  virtual ~ConnectionHandlers() = default;
  virtual void ServerConnect(SocketConnection& connection) = 0;
  // Handles one frame. False when there was no frame because the connection is ending.
  virtual bool ServerExecute(SocketConnection& connection) = 0;
  virtual void ServerDisconnect(SocketConnection& connection) = 0;
};

struct ListenerOptions {
  std::string address;
  uint16_t port = 0;  // 0 picks an ephemeral port (tests)
  // The least backlog asked for; raised to the system's maximum when that is larger.
  int backlog = limits::kListenBacklog;
  std::size_t threadStack = 256 * 1024;
  SocketConnection::OutputLimits output{16 * 1024 * 1024, std::chrono::milliseconds(10000)};
  // Tests only: when set and it returns true, starting a thread (the accepting thread in
  // Activate, or a new connection's) fails as if the system had refused it (EAGAIN). Left
  // empty by the server.
  std::function<bool()> failThreadStart;
  // Operator counters: called on the accepting thread for each connection refused at once,
  // with "descriptors" (too few left) or "thread" (no thread could be started). May be empty.
  std::function<void(const char* reason)> onRefused;
};

// The bind error the operator sees: the system's reason for address:port first, a hint where
// one helps, then the fixed text "Could not bind socket. Address and port are already in use."
std::string BindErrorText(const std::string& address, uint16_t port, int err);

// The larger of atLeast and net.core.somaxconn (the most the system queues), read now.
int SystemListenBacklog(int atLeast);

// TCP listener with one thread per accepted connection, and the one output thread that writes
// what full sockets could not take. Owns the connection objects; a connection lives on after
// its thread while a writer still holds it.
class Listener {
 public:
  Listener(ConnectionHandlers& handlers, ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds, listens and starts accepting. Throws Error(kBind), or Error(kSocket) when the
  // accepting thread cannot be started, and stays inactive on failure.
  void Activate();
  // Stops accepting, closes every connection and returns once every connection's
  // ServerDisconnect has returned and its thread has ended. The caller must not hold a lock that the handlers take.
  void Deactivate();

  bool active() const { return listenFd_.valid(); }
  uint16_t port() const { return boundPort_; }
  // Connections whose threads are still running.
  std::size_t LiveCount();

 private:
  struct Slot {
    Listener* owner = nullptr;
    std::shared_ptr<SocketConnection> connection;
    pthread_t thread{};
    std::list<std::unique_ptr<Slot>>::iterator position;  // in live_
  };

  void AcceptLoop();
  void StartConnection(Fd fd);
  static void* RunConnection(void* slot);
  void Serve(Slot& slot);
  void ReapFinished();

  ConnectionHandlers& handlers_;
  const ListenerOptions options_;
  Fd listenFd_;
  Fd wakePipe_[2];  // read end, write end
  uint16_t boundPort_ = 0;
  std::thread acceptThread_;
  OutputWatcher output_;
  std::atomic<bool> stopping_{false};

  std::mutex slotsMutex_;  // guards live_ and finished_; never held while a handler runs
  std::list<std::unique_ptr<Slot>> live_;
  std::list<std::unique_ptr<Slot>> finished_;
  std::condition_variable finishedChanged_;
};

}  // namespace framechat
