#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "transport/frame_header.h"
#include "transport/limits.h"

// The terminal client's own limits, each with the reason for its value. Those it shares with the
// server (its port, the largest frame) come from transport.
namespace framechat::client_limits {

// The host and port a client tries when it is told none: the server's own fixed port.
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = limits::kListenPort;
// The port --tls implies: the one the server's documentation suggests for its TLS listener.
inline constexpr uint16_t kDefaultTlsPort = limits::kTlsListenPort;

// The interactive client gives up a connection attempt (the TCP connect and the TLS handshake)
// and a name lookup after this long, unless --timeout says otherwise: a server that does not
// answer in 10 s is down or unreachable for a person waiting at a prompt.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// After the connection ends, the interactive client tries again after the first wait, doubling
// it each time up to the last: quick after a restart, and no hammering of a server that stays
// down.
inline constexpr std::chrono::seconds kFirstReconnectWait{1};
inline constexpr std::chrono::seconds kLongestReconnectWait{30};

// The server sends only small text files; a body larger than this is read past and dropped,
// so that a faulty server cannot make the client hold gigabytes.
inline constexpr uint64_t kMaxIncomingBody = uint64_t(64) << 20;

// A send fails when the server takes no byte for this long: a stall, not a slow link, since
// even a trickle of progress restarts the wait.
inline constexpr std::chrono::milliseconds kSendStall{30000};

// While a long upload goes out the client keeps reading what the server sends (so that the
// server's own sends to it never wait), up to this much; past it, it only writes.
inline constexpr std::size_t kMaxStashedInput = std::size_t(16) << 20;

// A byte count is a signed 32-bit number, so no file of 2 GiB or more fits a frame.
inline constexpr uint64_t kMaxUploadBytes =
    std::numeric_limits<decltype(FrameHeader::byteCount)>::max();

// Uploads at least this large show a progress bar when standard error is a terminal.
inline constexpr uint64_t kProgressBarThreshold = uint64_t(1) << 20;

// One-shot commands give up waiting for the server after this long, unless told otherwise:
// a guard against a server that never answers, not a measure of speed.
inline constexpr std::chrono::seconds kDefaultReplyTimeout{30};

}  // namespace framechat::client_limits
