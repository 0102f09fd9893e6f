#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace framechat {

// What went wrong, so that callers and tests can tell failures apart without parsing messages.
enum class ErrorKind {
  kFileOpen,          // "Cannot open file ..."
  kFileCreate,        // "Cannot create file ..."
  kEncoding,          // a file that is not valid UTF-8
  kWrite,             // the disk did not take every byte
  kConvert,           // "'%s' is not a valid integer value"
  kListIndex,         // a line or field that is not there
  kConnectionClosed,  // the peer closed; normal
  kSocket,            // a network failure or a send past its deadline
  kMaxLineLength,     // a header longer than the limit
  kBind,              // the listening address cannot be had
  kOther,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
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
