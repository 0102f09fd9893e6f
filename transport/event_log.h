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
// owner-only (0600): it names accounts and addresses. When the log goes to a regular file and
// diskReserve is given, no line is written while the file's disk has less free than it
// returns (asked before each line): the accounts must stay saveable. Throws Error(kFileCreate)
// when it cannot be opened; an open log is closed first.
void OpenEventLog(const std::filesystem::path& file,
                  std::function<uint64_t()> diskReserve = nullptr);

// Writes what is still queued and closes the log. Any thread; a closed log stays closed.
void CloseEventLog();

bool EventLogOpen();
// True when the log is open on a file rather than on standard error.
bool EventLogOnFile();

// Opens the log's file again under its name, so that a log moved away by logrotate is
// followed by a new file: every line queued before the call goes to the old file, every later
// one to the new. Nothing happens for a closed log or one on standard error. Throws
// Error(kFileCreate) when the file cannot be opened; the log then goes on in the old file.
void ReopenEventLog();

// Writes one event line; control characters (C0, DEL, C1), U+2028, U+2029 and bytes that are
// not UTF-8 are escaped (\x1b, \u0085), so that it stays one line for any reader.
// Any thread, any lock held: the line is queued and written by the log's own thread. When
// limits::kLogQueueBytes wait already, the line is dropped and counted, and a line with the
// count follows once there is room: a stalled log never stalls the server nor grows its memory.
void LogEvent(std::string_view line);

// Bytes of lines waiting for the log's thread.
std::size_t EventLogQueuedBytes();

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
