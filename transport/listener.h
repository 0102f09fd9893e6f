#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "transport/io_pool.h"
#include "transport/limits.h"
#include "transport/socket_connection.h"

namespace framechat {

struct ListenerOptions {
  std::string address;
  uint16_t port = 0;  // 0 picks an ephemeral port (tests)
  // The least backlog asked for; raised to the system's maximum when that is larger.
  int backlog = limits::kListenBacklog;
  ConnectionOptions connection;
  // Told of a client closed at once because too few descriptors were left.
  std::function<void(const std::string& peer)> refused;
  // Connections from one address at once; 0: no limit. Told of a client closed at once for it.
  unsigned maxPerAddress = 0;
  std::function<void(const std::string& peer)> refusedPerAddress;
};

// The bind error the operator sees: the system's reason for address:port first, a hint where
// one helps, then the fixed text "Could not bind socket. Address and port are already in use."
std::string BindErrorText(const std::string& address, uint16_t port, int err);

// Raises the soft limit of descriptors to the hard one, so that as many clients as the system
// allows can connect; returns the soft limit in force then.
uint64_t RaiseDescriptorLimit();

// The larger of atLeast and net.core.somaxconn (the most the system queues), read now.
int SystemListenBacklog(int atLeast);

// A TCP listener on the network threads: it accepts on the pool and hands every connection
// to its strand. Keeps the connections alive until each has ended.
class Listener {
 public:
  Listener(IoPool& pool, ConnectionHandlers& handlers, ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds, listens and starts accepting. Throws Error(kBind) and stays inactive on failure.
  void Activate();
  // Stops accepting, closes every connection and returns once every connection's
  // ServerDisconnect has returned. Not on a network thread; the caller must not hold a lock
  // that the handlers take.
  void Deactivate();

  // The TLS settings of the connections accepted from now on (a reload's new certificate);
  // sessions begun before keep theirs. Without it, options.connection.tls serves. Any thread.
  void SetTlsContext(std::shared_ptr<asio::ssl::context> context);

  bool active() const { return active_; }
  uint16_t port() const { return boundPort_; }
  // Connections that have not ended yet.
  std::size_t LiveCount();

 private:
  void Accept();
  void OnReadable(const std::error_code& error);
  void StartConnection(asio::io_context& context, asio::ip::tcp::socket socket);
  void Ended(SocketConnection& connection);
  // Marks the oldest connection that never logged in closing, to free its descriptor for
  // newer ones; false when there is none.
  bool MakeRoomLocked() REQUIRES(mutex_);

  IoPool& pool_;
  ConnectionHandlers& handlers_;
  const ListenerOptions options_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  bool active_ = false;
  uint16_t boundPort_ = 0;

  Mutex tlsMutex_;
  std::shared_ptr<asio::ssl::context> tls_ GUARDED_BY(tlsMutex_);

  Mutex mutex_;  // never held while a handler runs
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool accepting_ GUARDED_BY(mutex_) = false;  // an accept or its retry is pending
  std::unordered_set<std::shared_ptr<SocketConnection>> live_ GUARDED_BY(mutex_);
  // Live connections by peer address.
  std::unordered_map<std::string, unsigned> perAddress_ GUARDED_BY(mutex_);
  CondVar changed_;
};

}  // namespace framechat
