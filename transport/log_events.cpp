/*
 * Turns what happens to listeners and clients into short texts, returned as strings; writing them
 * out is left to the caller. Functions that are given a Connection take its address through Peer,
 * while the others that name a client get the peer as ready text and so work before any Connection
 * object exists.
 */
#include "transport/log_events.h"

#include <fmt/format.h>

#include "base/host_and_port.h"

namespace framechat {

namespace events {

std::string Peer(const Connection& connection) {
  return HostAndPort(connection.PeerIP(), connection.PeerPort());
}

std::string Listening(std::string_view address, uint16_t port) {
  return "listening on " + HostAndPort(address, port);
}

std::string ListeningTls(std::string_view address, uint16_t port) {
  return "listening for TLS on " + HostAndPort(address, port);
}

std::string TlsHandshakeFailed(std::string_view peer, std::string_view why) {
  return fmt::format("TLS handshake failed {}: {}", peer, why);
}

std::string ConnectionOpened(const Connection& connection) {
  return "connection opened " + Peer(connection);
}

std::string ConnectionClosed(const Connection& connection, std::string_view reason) {
  return fmt::format("connection closed {}: {}", Peer(connection), reason);
}

std::string DroppedNotReading(const Connection& connection, std::size_t bytesWaiting) {
  return fmt::format("connection dropped {}: not reading ({} bytes waiting)", Peer(connection),
                     bytesWaiting);
}

std::string RefusedNoDescriptors(std::string_view peer) {
  return fmt::format("connection refused {}: too few descriptors left", peer);
}

// Prints limit as the number of connections held, so a limit of 8 gives "8 connections from its
// address already".
std::string RefusedPerAddress(std::string_view peer, unsigned limit) {
  return fmt::format("connection refused {}: {} connections from its address already", peer, limit);
}

std::string DescriptorLimit(uint64_t limit) { return fmt::format("descriptor limit {}", limit); }

// A limit of 0 is printed as it is.
std::string ClientMemoryPeak(std::size_t peak, std::size_t limit) {
  return fmt::format("client memory peak {} bytes of a budget of {}", peak, limit);
}

}  // namespace events

}  // namespace framechat
