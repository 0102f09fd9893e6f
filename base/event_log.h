#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The operator's log: one line per event, each led by its time in UTC (ISO 8601, with
// milliseconds). Closed by default, and then every call below costs nothing but the building
// of its text: without a log the server writes nothing more than it always did.
namespace framechat {

namespace limits {
// The event log's lines waiting for its thread, in bytes: past this, new lines are dropped and
// counted, so that a stalled log costs a bounded amount of memory.
inline constexpr std::size_t kLogQueueBytes = 4 * 1024 * 1024;
// A field the log shows (a client's name) is cut to this many bytes, with its length noted:
// a client cannot make the log's lines, and so its disk use, as large as it likes.
inline constexpr std::size_t kLogFieldBytes = 256;
}  // namespace limits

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

// A client's name as a field of a line: in double quotes with `"` and `\` escaped, cut to
// limits::kLogFieldBytes with its whole length noted.
std::string LogQuoted(std::string_view name);

}  // namespace framechat
