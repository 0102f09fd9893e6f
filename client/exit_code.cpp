#include "client/exit_code.h"

#include "client/command_line.h"
#include "client/screen_text.h"

namespace framechat {

int ExitCodeFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kRefused:
      return kExitRefused;
    case ErrorKind::kPasswordInput:
      return kExitUsage;
    case ErrorKind::kNoAnswer:
      return kExitTimeout;
    // The file to send: not opened, not read whole, too large, or a name not sent.
    case ErrorKind::kFileOpen:
    case ErrorKind::kFileRead:
    case ErrorKind::kFileTooLarge:
    case ErrorKind::kRefusedName:
      return kExitLocalFile;
    // The connection, and whatever else keeps the command from reaching the server: keeping an
    // accepted certificate, a folder for it.
    case ErrorKind::kFileCreate:
    case ErrorKind::kFileRename:
    case ErrorKind::kEncoding:
    case ErrorKind::kWrite:
    case ErrorKind::kConvert:
    case ErrorKind::kListIndex:
    case ErrorKind::kConnectionClosed:
    case ErrorKind::kSocket:
    case ErrorKind::kMaxLineLength:
    case ErrorKind::kHeaderTooLong:
    case ErrorKind::kRequestTooLarge:
    case ErrorKind::kBind:
    case ErrorKind::kFolderLock:
    case ErrorKind::kNotStarted:
    case ErrorKind::kPasswordHash:
    case ErrorKind::kNoConfigFolder:
    case ErrorKind::kNotStored:
      return kExitConnection;
  }
  return kExitConnection;  // not a kind: an enum may hold any value of its type
}

std::string ShowFailure(const Error& error) {
  switch (error.kind()) {
    // Words of the client's own, with the server's texts already made safe.
    case ErrorKind::kRefused:
    case ErrorKind::kPasswordInput:
    case ErrorKind::kNoAnswer:
    case ErrorKind::kRefusedName:
    case ErrorKind::kNotStored:
      return error.what();
    // A local file's full path, kept on one line.
    case ErrorKind::kFileOpen:
    case ErrorKind::kFileRead:
    case ErrorKind::kFileTooLarge:
      return SafeText(error.what());
    case ErrorKind::kFileCreate:
    case ErrorKind::kFileRename:
    case ErrorKind::kEncoding:
    case ErrorKind::kWrite:
    case ErrorKind::kConvert:
    case ErrorKind::kListIndex:
    case ErrorKind::kConnectionClosed:
    case ErrorKind::kSocket:
    case ErrorKind::kMaxLineLength:
    case ErrorKind::kHeaderTooLong:
    case ErrorKind::kRequestTooLarge:
    case ErrorKind::kBind:
    case ErrorKind::kFolderLock:
    case ErrorKind::kNotStarted:
    case ErrorKind::kPasswordHash:
    case ErrorKind::kNoConfigFolder:
      return ShowConnectionError(error);
  }
  return ShowConnectionError(error);
}

}  // namespace framechat
