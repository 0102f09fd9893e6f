#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/event_log.h"
#include "transport/connection.h"

namespace framechat {

// Runs write, the save of file, and logs whether it succeeded; what write throws passes on.
void LoggedSave(const std::filesystem::path& file, const std::function<void()>& write);

// The texts of the events. Names are the clients' own, in double quotes with `"` and `\`
// escaped, and cut to limits::kLogFieldBytes with their length noted; passwords never appear.
namespace events {

// "ip:port", an IPv6 address in brackets.
std::string Peer(std::string_view ip, uint16_t port);
std::string Peer(const Connection& connection);

std::string Listening(std::string_view address, uint16_t port);
std::string ListeningTls(std::string_view address, uint16_t port);
// A TLS client whose handshake failed or did not finish in time; peer as Peer() gives it.
std::string TlsHandshakeFailed(std::string_view peer, std::string_view why);
std::string ConnectionOpened(const Connection& connection);
// reason: CloseReasonText of why it ended.
std::string ConnectionClosed(const Connection& connection, std::string_view reason);
// The first line of a run: version, folder, listener and the accounts loaded.
std::string Started(std::string_view version, const std::filesystem::path& folder,
                    std::string_view listener, std::size_t accounts);
// An upload put in place; account is null when the connection is logged in as nobody.
std::string Upload(const Connection& connection, std::string_view fileName, uint64_t bytes,
                   const std::string* account);
// A login that moves name from the connection at previous to connection.
std::string LoginTakeover(const Connection& connection, std::string_view name,
                          const Connection& previous);
// An error shown to the operator (a dialog in the window, standard error headless).
std::string ErrorShown(std::string_view message);
// What the operator did through framechatctl: action such as "adduser", and its target.
std::string OperatorAction(std::string_view action, std::string_view target, bool done,
                           std::string_view detail = {});
// signalName: what asked for the reload, such as "SIGHUP" or "framechatctl".
std::string Reloaded(std::string_view by);
std::string Login(const Connection& connection, std::string_view name, bool accepted);
std::string Registration(const Connection& connection, std::string_view name, bool accepted);
// A connection closed by the server because it did not take what was sent to it.
std::string DroppedNotReading(const Connection& connection, std::size_t bytesWaiting);
// A client closed at once because too few descriptors were left for the others.
std::string RefusedNoDescriptors(std::string_view peer);
std::string RefusedPerAddress(std::string_view peer, unsigned limit);
// The descriptors the process may hold, after start-up raised the limit as far as allowed.
std::string DescriptorLimit(uint64_t limit);
std::string NoticeSent(std::size_t connections);
std::string SaveDone(const std::filesystem::path& file);
std::string SaveFailed(const std::filesystem::path& file, std::string_view reason);
// Start-up found lines of the accounts file that became no account, or could not read it.
std::string AccountsNotLoaded(std::string_view what);
// signalName: what asked for the close, such as "SIGHUP".
std::string CloseRequested(std::string_view signalName);
std::string ShuttingDown(std::size_t connections);
// The most all clients held at once while the server ran, and their budget (0: none).
std::string ClientMemoryPeak(std::size_t peak, std::size_t limit);
std::string Stopped();

}  // namespace events

}  // namespace framechat
