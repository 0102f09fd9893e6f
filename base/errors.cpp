#include "base/errors.h"

#include <cstring>

namespace framechat {

std::string FullPath(const std::filesystem::path& path) {
  std::error_code ignored;
  auto full = std::filesystem::absolute(path, ignored);
  return (full.empty() ? path : full).lexically_normal().string();
}

Error FileOpenError(const std::filesystem::path& path, int err) {
  return Error(ErrorKind::kFileOpen,
               "Cannot open file \"" + FullPath(path) + "\". " + std::strerror(err), err);
}

Error FileCreateError(const std::filesystem::path& path, int err) {
  return Error(ErrorKind::kFileCreate,
               "Cannot create file \"" + FullPath(path) + "\". " + std::strerror(err), err);
}

Error WriteError() { return Error(ErrorKind::kWrite, "Stream write error"); }

Error EncodingError() {
  return Error(ErrorKind::kEncoding,
               "No mapping for the Unicode character exists in the target multi-byte code page");
}

Error ConvertError(const std::string& text) {
  return Error(ErrorKind::kConvert, "'" + text + "' is not a valid integer value");
}

Error ListIndexError(long index) {
  return Error(ErrorKind::kListIndex, "List index out of bounds (" + std::to_string(index) + ")");
}

Error ConnectionClosedError() {
  return Error(ErrorKind::kConnectionClosed, "Connection Closed Gracefully.");
}

Error MaxLineLengthError() { return Error(ErrorKind::kMaxLineLength, "Max line length exceeded."); }

Error SocketError(const std::string& operation, int err) {
  return Error(ErrorKind::kSocket, operation + ": " + std::strerror(err), err);
}

}  // namespace framechat
