/*
 * Builds the log text for logins, registrations, uploads and notices, and leaves the logging to
 * the caller. Account and file names go through LogQuoted, and connections are shown through Peer.
 */
#include "messaging/log_events.h"

#include <fmt/format.h>

#include "transport/log_events.h"

namespace framechat {

namespace events {

// Must be built before the account is bound anew, as HandleLogin does, while the previous
// connection can still be reached through it.
std::string LoginTakeover(const Connection& connection, std::string_view name,
                          const Connection& previous) {
  return fmt::format("login {} from {} takes the account over from {}", LogQuoted(name),
                     Peer(connection), Peer(previous));
}

// HandleLogin passes false both for a failed password and for a connection with too many accounts,
// so the text does not tell them apart.
std::string Login(const Connection& connection, std::string_view name, bool accepted) {
  return fmt::format("login {} {} from {}", accepted ? "accepted" : "refused", LogQuoted(name),
                     Peer(connection));
}

std::string Registration(const Connection& connection, std::string_view name, bool accepted) {
  return fmt::format("registration {} {} from {}", accepted ? "accepted" : "refused (name taken)",
                     LogQuoted(name), Peer(connection));
}

std::string NoticeSent(std::size_t connections) {
  // Only 1 takes the singular: "1 connection", but "0 connections".
  return fmt::format("notice sent to {} connection{}", connections, connections == 1 ? "" : "s");
}

std::string Upload(const Connection& connection, std::string_view fileName, uint64_t bytes,
                   const std::string* account) {
  // account is read only when it is not null; otherwise the line ends after the peer.
  return fmt::format("upload stored {} ({} bytes) from {}{}", LogQuoted(fileName), bytes,
                     Peer(connection), account ? " as " + LogQuoted(*account) : std::string());
}

}  // namespace events

}  // namespace framechat
