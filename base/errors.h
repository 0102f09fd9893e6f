#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace framechat {

// What went wrong, so that callers and tests can tell failures apart without parsing messages.
// The client's exit codes follow from these (client/exit_code.h): a new kind needs its code.
enum class ErrorKind {
  kFileOpen,          // "Cannot open file ..."
  kFileCreate,        // "Cannot create file ..."
  kFileRead,          // a file open for reading failed or ended before its size
  kFileRename,        // a file could not be moved aside
  kFileTooLarge,      // a file larger than a frame's byte count can say
  kEncoding,          // a file that is not valid UTF-8
  kWrite,             // the disk did not take every byte
  kConvert,           // "'%s' is not a valid integer value"
  kListIndex,         // a line or field that is not there
  kConnectionClosed,  // the peer closed; normal
  kSocket,            // a network failure or a send past its deadline
  kMaxLineLength,     // a header longer than the limit
  kHeaderTooLong,     // a header to send longer than a receiver takes
  kRequestTooLarge,   // a request announcing more bytes than the limit
  kBind,              // the listening address cannot be had
  kFolderLock,        // the folder cannot be locked, or another server holds it
  kNotStarted,        // the server's state is not there yet
  kPasswordHash,      // a password cannot be hashed: no libsodium, no memory
  kNoConfigFolder,    // no folder for the client's own files (HOME, XDG_CONFIG_HOME)
  kPasswordInput,     // the client has no password to send: none on its input, no terminal
  kRefusedName,       // a file the client does not send: the server refuses its name
  kRefused,           // the server said no (or would): a wrong password, a name taken
  kNoAnswer,          // the server did not answer within the time allowed
  kNotStored,         // the connection ended before an upload was known to be stored
};

class Error : public std::runtime_error {
 public:
  // systemError: the errno behind it, 0 when none.
  Error(ErrorKind kind, const std::string& message, int systemError = 0)
      : std::runtime_error(message), kind_(kind), systemError_(systemError) {}
  ErrorKind kind() const { return kind_; }
  int systemError() const { return systemError_; }

 private:
  ErrorKind kind_;
  int systemError_;
};

// "Cannot open file "<full path>". <reason>"
Error FileOpenError(const std::filesystem::path& path, int err);
// "Cannot create file "<full path>". <reason>"
Error FileCreateError(const std::filesystem::path& path, int err);
// "Stream write error"
Error WriteError();
// "No mapping for the Unicode character exists in the target multi-byte code page"
Error EncodingError();
// "'<text>' is not a valid integer value"
Error ConvertError(const std::string& text);
// "List index out of bounds (<index>)"
Error ListIndexError(long index);
// "Connection Closed Gracefully."
Error ConnectionClosedError();
// "Max line length exceeded." A header line longer than a reader takes.
Error MaxLineLengthError();
// "<operation>: <reason>"
Error SocketError(const std::string& operation, int err);

// The full path the way error messages show it: absolute, without resolving links.
std::string FullPath(const std::filesystem::path& path);

}  // namespace framechat
