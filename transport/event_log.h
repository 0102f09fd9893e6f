#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "transport/connection.h"

// The operator's log: one line per event, each led by its time in UTC (ISO 8601, with
// milliseconds). Closed by default, and then every call below costs nothing but the building
// of its text: without a log the server writes nothing more than it always did.
namespace framechat {

// Opens the log, appending to file, or to standard error when file is empty. A file is created
// owner-only (0600): it names accounts and addresses. Throws Error(kFileCreate) when it cannot
// be opened; an open log is closed first.
void OpenEventLog(const std::filesystem::path& file);

// Writes what is still queued and closes the log. Any thread; a closed log stays closed.
void CloseEventLog();

bool EventLogOpen();

// Writes one event line; control characters in it are escaped so that it stays one line.
// Any thread, any lock held: the line is queued and written by the log's own thread, and when
// the queue is full the oldest lines give way, so that a stalled log never stalls the server.
void LogEvent(std::string_view line);

// Runs write, the save of file, and logs whether it succeeded; what write throws passes on.
void LoggedSave(const std::filesystem::path& file, const std::function<void()>& write);

// The texts of the events. Names are the clients' own; passwords never appear.
namespace events {

// "ip:port", an IPv6 address in brackets.
std::string Peer(std::string_view ip, uint16_t port);
std::string Peer(const Connection& connection);

std::string Listening(std::string_view address, uint16_t port);
std::string ListeningTls(std::string_view address, uint16_t port);
// A TLS client whose handshake failed or did not finish in time; peer as Peer() gives it.
std::string TlsHandshakeFailed(std::string_view peer, std::string_view why);
std::string ConnectionOpened(const Connection& connection);
std::string ConnectionClosed(const Connection& connection);
std::string Login(const Connection& connection, std::string_view name, bool accepted);
std::string Registration(const Connection& connection, std::string_view name, bool accepted);
// A connection closed by the server because it did not take what was sent to it.
std::string DroppedNotReading(const Connection& connection, std::size_t bytesWaiting);
// A client closed at once because too few descriptors were left for the others.
std::string RefusedNoDescriptors(std::string_view peer);
// The descriptors the process may hold, after start-up raised the limit as far as allowed.
std::string DescriptorLimit(uint64_t limit);
std::string NoticeSent(std::size_t connections);
std::string SaveDone(const std::filesystem::path& file);
std::string SaveFailed(const std::filesystem::path& file, std::string_view reason);
// signalName: what asked for the close, such as "SIGHUP".
std::string CloseRequested(std::string_view signalName);
std::string ShuttingDown(std::size_t connections);
std::string Stopped();

}  // namespace events

}  // namespace framechat
