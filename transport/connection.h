#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// One client connection as the rest of the server sees it: who is at the other end, and a way
// to send bytes to it. Who is logged in on it is the accounts' business, not the connection's.
namespace framechat {

using Clock = std::chrono::steady_clock;

class Connection {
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

  // Hands all bytes to the peer before the deadline, or throws Error(kSocket). One call is one
  // write as far as the protocol is concerned.
  // REQUIRES: StateLock held, so that frames to one connection never interleave.
  virtual void Write(std::string_view bytes, Clock::time_point deadline) = 0;

  // Asks the connection to end. Any thread may call it; the connection's own thread notices,
  // closes it and runs its disconnect handling. Never closes the descriptor itself.
  virtual void MarkClosing() = 0;
  virtual bool IsClosing() const = 0;

 private:
  std::string peerIp_;
  uint16_t peerPort_;
  std::string peerPortText_;
};

}  // namespace framechat
