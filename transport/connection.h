#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/connection_stats.h"
#include "transport/output_queue.h"

// One client connection as the rest of the server sees it: who is at the other end, and a
// queue of frames for it. Who is logged in on it is the accounts' business, not the
// connection's.
namespace framechat {

using Clock = std::chrono::steady_clock;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string peerIp, uint16_t peerPort)
      : peerIp_(std::move(peerIp)), peerPort_(peerPort), peerPortText_(std::to_string(peerPort)) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The peer's address: dotted decimal IPv4, or IPv6 text for an IPv6 client (an IPv4 client
  // of an IPv6 listener keeps its IPv4 text). Readable until the connection is destroyed.
  const std::string& PeerIP() const { return peerIp_; }
  uint16_t PeerPort() const { return peerPort_; }
  // The port as plain decimal digits: no sign, no leading zeros.
  const std::string& PeerPortText() const { return peerPortText_; }

  // Appends a whole frame to the connection's queue; nothing is written here. A connection
  // whose waiting bytes pass its limit is marked closing instead (and reports why).
  // Callers that queue to many connections serialise among themselves (the server under its
  // one lock), so that frames reach every queue in one order.
  virtual void Enqueue(SharedFrame frame) = 0;

  // Writes what is queued as far as the socket takes it without waiting; the rest goes out as
  // the peer reads, written by the connection's writer. Any thread; never under a lock that
  // others wait for.
  virtual void Flush() = 0;

  // Asks the connection to end. Any thread may call it; the connection's own thread notices,
  // closes it and runs its disconnect handling. Never closes the descriptor itself.
  virtual void MarkClosing() = 0;
  virtual bool IsClosing() const = 0;

  // Bytes waiting to go out, for the operator's view; 0 where nothing is queued.
  virtual std::size_t QueuedBytes() { return 0; }

  // Counters and the close reason, for the operator (control socket, metrics, log).
  ConnectionStats stats;

  // Whether the connection is already on some thread's list of connections to flush: a
  // connection given frames by several units of work is flushed once for all of them.
  // ListForFlush is true for the caller that put it on its list; Unlist comes just before the
  // flush, so that frames queued after it are listed (and flushed) again.
  bool ListForFlush() { return !flushListed_.exchange(true, std::memory_order_acq_rel); }
  void UnlistForFlush() { flushListed_.store(false, std::memory_order_release); }

 private:
  std::string peerIp_;
  uint16_t peerPort_;
  std::string peerPortText_;
  std::atomic<bool> flushListed_{false};
};

}  // namespace framechat
