#include "transport/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "base/errors.h"
#include "base/host_and_port.h"
#include "transport/log_events.h"

namespace framechat {

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

int SystemListenBacklog(int atLeast) {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (!(in >> value) || value <= atLeast || value > std::numeric_limits<int>::max()) {
    return atLeast;
  }
  return static_cast<int>(value);
}

std::string BindErrorText(const std::string& address, uint16_t port, int err) {
  // The system's reason comes first: the fixed sentence after it names only one of them.
  const std::string where = HostAndPort(address, port);
  std::string text = std::string(std::strerror(err)) + " (" + where + ")";
  if (err == EADDRINUSE) {
    text += "; another program listens on port " + std::to_string(port) +
            ": stop it or choose another port with --port";
  } else if (err == EADDRNOTAVAIL) {
    text += "; no interface of this machine has that address: check --listen";
  } else if (err == EACCES) {
    text += "; ports below 1024 need privileges: choose another with --port";
  }
  return text + ". Could not bind socket. Address and port are already in use.";
}

Listener::Listener(IoPool& pool, ConnectionHandlers& handlers, ListenerOptions options)
    : pool_(pool),
      handlers_(handlers),
      options_(std::move(options)),
      acceptor_(pool.context()),
      retry_(pool.context()) {}

Listener::~Listener() { Deactivate(); }

void Listener::Activate() {
  if (active()) return;
  std::error_code ec;
  const auto address = asio::ip::make_address(options_.address, ec);
  if (ec) throw Error(ErrorKind::kBind, "Could not bind socket. Invalid address " + options_.address);
  const asio::ip::tcp::endpoint endpoint(address, options_.port);
  auto fail = [&](const std::error_code& e) {
    std::error_code ignored;
    acceptor_.close(ignored);
    throw Error(ErrorKind::kBind, BindErrorText(options_.address, options_.port, e.value()));
  };
  // Close-on-exec from the start, so that no program this process starts holds the port.
  const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET,
                          SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(std::error_code(errno, std::system_category()));
  acceptor_.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    fail(ec);
  }
  // A restart right after clients were connected must bind at once.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // On IPv6 the socket takes IPv4 clients too.
  if (address.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) fail(ec);
  acceptor_.listen(SystemListenBacklog(options_.backlog), ec);
  if (ec) fail(ec);
  boundPort_ = acceptor_.local_endpoint(ec).port();
  {
    MutexLock lock(mutex_);
    stopping_ = false;
    accepting_ = true;
  }
  active_ = true;
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
}

void Listener::Deactivate() {
  if (!active()) return;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  // The acceptor belongs to the network threads: it is closed there, and its last handler
  // says when nothing of it runs any more.
  asio::post(acceptor_.get_executor(), [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  MutexLock lock(mutex_);
  while (accepting_) changed_.Wait(mutex_);
  // Marked once: no connection starts any more, and each ends on its own strand.
  for (auto& connection : live_) connection->MarkClosing();
  while (!live_.empty()) changed_.Wait(mutex_);
  active_ = false;
}

std::size_t Listener::LiveCount() {
  MutexLock lock(mutex_);
  return live_.size();
}

void Listener::Accept() {
  {
    MutexLock lock(mutex_);
    if (stopping_) {
      accepting_ = false;
      changed_.NotifyAll();
      return;
    }
  }
  acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read,
                       [this](const std::error_code& error) { OnReadable(error); });
}

namespace {

// A new descriptor always has the lowest free number, so every number below fd is taken and at
// most limit - fd - 1 remain. Under a tiny limit the reserve shrinks to a quarter of it, so
// that some connections are still served.
bool LeavesTooFewDescriptors(int fd, rlim_t share = 1) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const rlim_t reserve =
      std::min<rlim_t>(limits::kReservedDescriptors, limit.rlim_cur / 4) / share;
  return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

}  // namespace

void Listener::OnReadable(const std::error_code& error) {
  if (error) return Accept();  // the close at the stop, which Accept sees
  // Everything waiting in the backlog, each close-on-exec from the start.
  for (;;) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      asio::io_context& context = pool_.Next();
      bool owned = false;  // by the socket object, which closes it
      try {
        asio::ip::tcp::socket socket(context);
        std::error_code ec;
        socket.assign(acceptor_.local_endpoint(ec).protocol(), fd, ec);
        owned = !ec;
        if (owned) StartConnection(context, std::move(socket));
      } catch (...) {
        // No memory for it: this client is closed, the others go on.
      }
      if (!owned) ::close(fd);
      continue;
    }
    const int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // The pending connection stays in the backlog and the socket stays readable: wait a
      // little instead of spinning, then try again once descriptors may have come free.
      retry_.expires_after(limits::kAcceptRetryDelay);
      retry_.async_wait([this](const std::error_code&) { Accept(); });
      return;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    // Every other error (ECONNABORTED, EINTR, ...) concerns one connection: go on.
  }
  Accept();
}

void Listener::StartConnection(asio::io_context& context, asio::ip::tcp::socket socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string ip;
  if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()) {
    // An IPv4 client of an IPv6 listener keeps its plain IPv4 text, as on an IPv4 listener.
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string();
  } else {
    ip = peer.address().to_string();
  }
  const std::string peerText = HostAndPort(ip, peer.port());
  if (LeavesTooFewDescriptors(socket.native_handle())) {
    // The oldest connection that never logged in makes room, so that no address can hold all
    // descriptors with idle connections; this one is served while half the reserve is left.
    bool madeRoom;
    {
      MutexLock lock(mutex_);
      madeRoom = MakeRoomLocked();
    }
    if (!madeRoom || LeavesTooFewDescriptors(socket.native_handle(), 2)) {
      // Refused: the client sees its end at once instead of hanging, and the others are served.
      // Counted and logged first, so that whoever sees the end finds it told.
      if (options_.refused) options_.refused(peerText);
      socket.close(ec);
      return;
    }
  }
  {
    MutexLock lock(mutex_);
    if (options_.maxPerAddress != 0 && perAddress_[ip] >= options_.maxPerAddress) {
      lock.Unlock();
      if (options_.refusedPerAddress) options_.refusedPerAddress(peerText);
      socket.close(ec);
      return;
    }
  }
  // A frame's header and body are separate writes; Nagle would hold the body back.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // What the kernel holds for a peer is out of sight of the no-progress clock; left to grow to
  // its automatic maximum it would hide a stuck reader for seconds before the queue sees it.
  socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits::kSocketSendBuffer)),
                    ec);
  std::shared_ptr<asio::ssl::context> tls;
  {
    MutexLock lock(tlsMutex_);
    tls = tls_;
  }
  auto connection = std::make_shared<SocketConnection>(
      context, std::move(socket), std::move(ip), peer.port(), handlers_, options_.connection,
      [this](SocketConnection& c) { Ended(c); }, std::move(tls));
  {
    MutexLock lock(mutex_);
    live_.insert(connection);
    ++perAddress_[connection->PeerIP()];
    // A connection accepted while the stop marks the others is marked too.
    if (stopping_) connection->MarkClosing();
  }
  connection->Start();
}

void Listener::SetTlsContext(std::shared_ptr<asio::ssl::context> context) {
  std::shared_ptr<asio::ssl::context> old;  // let go outside the lock
  MutexLock lock(tlsMutex_);
  old = std::exchange(tls_, std::move(context));
}

void Listener::Ended(SocketConnection& connection) {
  std::shared_ptr<SocketConnection> last;  // let go outside the lock
  MutexLock lock(mutex_);
  auto self = std::static_pointer_cast<SocketConnection>(connection.shared_from_this());
  auto it = live_.find(self);
  if (it == live_.end()) return;
  last = *it;
  live_.erase(it);
  auto count = perAddress_.find(connection.PeerIP());
  if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
  changed_.NotifyAll();
}

bool Listener::MakeRoomLocked() {
  SocketConnection* oldest = nullptr;
  for (const auto& c : live_) {
    if (c->IsClosing() || c->stats.loggedIn.load(std::memory_order_relaxed)) continue;
    if (!oldest || c->stats.connectedAt < oldest->stats.connectedAt) oldest = c.get();
  }
  if (!oldest) return false;
  oldest->stats.SetCloseReason(CloseReason::kMadeRoom);
  oldest->MarkClosing();
  return true;
}

}  // namespace framechat
