#include "transport/log_events.h"

#include <fmt/format.h>

#include <exception>

#include "base/errors.h"
#include "base/host_and_port.h"

namespace framechat {

void LoggedSave(const std::filesystem::path& file, const std::function<void()>& write) {
  try {
    write();
  } catch (const std::exception& e) {
    LogEvent(events::SaveFailed(file, e.what()));
    throw;
  }
  LogEvent(events::SaveDone(file));
}

namespace events {

std::string Peer(std::string_view ip, uint16_t port) {
  return HostAndPort(ip, port);
}

std::string Peer(const Connection& connection) {
  return Peer(connection.PeerIP(), connection.PeerPort());
}

std::string Listening(std::string_view address, uint16_t port) {
  return "listening on " + Peer(address, port);
}

std::string ListeningTls(std::string_view address, uint16_t port) {
  return "listening for TLS on " + Peer(address, port);
}

std::string TlsHandshakeFailed(std::string_view peer, std::string_view why) {
  return fmt::format("TLS handshake failed {}: {}", peer, why);
}

std::string ConnectionOpened(const Connection& connection) {
  return "connection opened " + Peer(connection);
}

std::string Started(std::string_view version, const std::filesystem::path& folder,
                    std::string_view listener, std::size_t accounts) {
  return fmt::format("started framechat-server {}: folder {}, listening on {}, {} account{} loaded",
                     version, FullPath(folder), listener, accounts,
                     accounts == 1 ? "" : "s");
}

std::string Upload(const Connection& connection, std::string_view fileName, uint64_t bytes,
                   const std::string* account) {
  return fmt::format("upload stored {} ({} bytes) from {}{}", LogQuoted(fileName), bytes,
                     Peer(connection), account ? " as " + LogQuoted(*account) : std::string());
}

std::string LoginTakeover(const Connection& connection, std::string_view name,
                          const Connection& previous) {
  return fmt::format("login {} from {} takes the account over from {}", LogQuoted(name),
                     Peer(connection), Peer(previous));
}

std::string ErrorShown(std::string_view message) { return fmt::format("error: {}", message); }

std::string OperatorAction(std::string_view action, std::string_view target, bool done,
                           std::string_view detail) {
  return fmt::format("framechatctl {} {} {}{}{}", action, LogQuoted(target), done ? "done" : "failed",
                     detail.empty() ? "" : ": ", detail);
}

std::string Reloaded(std::string_view by) { return fmt::format("reload requested by {}", by); }

std::string ConnectionClosed(const Connection& connection, std::string_view reason) {
  return fmt::format("connection closed {}: {}", Peer(connection), reason);
}

std::string Login(const Connection& connection, std::string_view name, bool accepted) {
  return fmt::format("login {} {} from {}", accepted ? "accepted" : "refused", LogQuoted(name),
                     Peer(connection));
}

std::string Registration(const Connection& connection, std::string_view name, bool accepted) {
  return fmt::format("registration {} {} from {}", accepted ? "accepted" : "refused (name taken)",
                     LogQuoted(name), Peer(connection));
}

std::string DroppedNotReading(const Connection& connection, std::size_t bytesWaiting) {
  return fmt::format("connection dropped {}: not reading ({} bytes waiting)", Peer(connection),
                     bytesWaiting);
}

std::string NoticeSent(std::size_t connections) {
  return fmt::format("notice sent to {} connection{}", connections, connections == 1 ? "" : "s");
}

std::string SaveDone(const std::filesystem::path& file) {
  return "save done " + FullPath(file);
}

std::string SaveFailed(const std::filesystem::path& file, std::string_view reason) {
  return fmt::format("save failed {}: {}", FullPath(file), reason);
}

std::string AccountsNotLoaded(std::string_view what) {
  return fmt::format("accounts file: {}", what);
}

std::string CloseRequested(std::string_view signalName) {
  return fmt::format("close requested by {}", signalName);
}

std::string RefusedNoDescriptors(std::string_view peer) {
  return fmt::format("connection refused {}: too few descriptors left", peer);
}

std::string RefusedPerAddress(std::string_view peer, unsigned limit) {
  return fmt::format("connection refused {}: {} connections from its address already", peer, limit);
}

std::string DescriptorLimit(uint64_t limit) {
  return fmt::format("descriptor limit {}", limit);
}

std::string ClientMemoryPeak(std::size_t peak, std::size_t limit) {
  return fmt::format("client memory peak {} bytes of a budget of {}", peak, limit);
}

std::string ShuttingDown(std::size_t connections) {
  return fmt::format("shutting down, closing {} connection{}", connections,
                     connections == 1 ? "" : "s");
}

std::string Stopped() { return "stopped"; }

}  // namespace events

}  // namespace framechat
