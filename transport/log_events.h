#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/event_log.h"
#include "transport/connection.h"

// The events of connections and listeners; the layers above log theirs through their own
// log_events.h.
namespace framechat {

namespace events {

// The connection's peer as HostAndPort writes it: "ip:port", an IPv6 address in brackets.
std::string Peer(const Connection& connection);

std::string Listening(std::string_view address, uint16_t port);
std::string ListeningTls(std::string_view address, uint16_t port);
// A TLS client whose handshake failed or did not finish in time; peer as Peer() gives it.
std::string TlsHandshakeFailed(std::string_view peer, std::string_view why);
std::string ConnectionOpened(const Connection& connection);
// reason: CloseReasonText of why it ended.
std::string ConnectionClosed(const Connection& connection, std::string_view reason);
// A connection closed by the server because it did not take what was sent to it.
std::string DroppedNotReading(const Connection& connection, std::size_t bytesWaiting);
// A client closed at once because too few descriptors were left for the others.
std::string RefusedNoDescriptors(std::string_view peer);
std::string RefusedPerAddress(std::string_view peer, unsigned limit);
// The descriptors the process may hold, after start-up raised the limit as far as allowed.
std::string DescriptorLimit(uint64_t limit);
// The most all clients held at once while the server ran, and their budget (0: none).
std::string ClientMemoryPeak(std::size_t peak, std::size_t limit);

}  // namespace events

}  // namespace framechat
