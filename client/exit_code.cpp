#include "client/exit_code.h"

#include "client/command_line.h"
#include "client/screen_text.h"

namespace framechat {

namespace {

enum class Words {
  kOwn,         // the client's own, with the server's texts already made safe
  kOneLine,     // a local file's full path, kept on one line
  kConnection,  // as ShowConnectionError puts them
};

struct Ending {
  int code;
  Words words;
};

Ending EndingOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kRefused:
      return {kExitRefused, Words::kOwn};
    case ErrorKind::kPasswordInput:
      return {kExitUsage, Words::kOwn};
    case ErrorKind::kNoAnswer:
      return {kExitTimeout, Words::kOwn};
    // The file to send: a name not sent, not opened, too large, not read whole.
    case ErrorKind::kRefusedName:
      return {kExitLocalFile, Words::kOwn};
    case ErrorKind::kFileOpen:
    case ErrorKind::kFileRead:
    case ErrorKind::kFileTooLarge:
      return {kExitLocalFile, Words::kOneLine};
    case ErrorKind::kNotStored:
      return {kExitConnection, Words::kOwn};
    // The connection, and whatever else keeps a command from the server: keeping an accepted
    // certificate, a folder for it.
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
      return {kExitConnection, Words::kConnection};
  }
  return {kExitConnection, Words::kConnection};  // a value that names no kind
}

}  // namespace

int ExitCodeFor(ErrorKind kind) { return EndingOf(kind).code; }

std::string ShowFailure(const Error& error) {
  switch (EndingOf(error.kind()).words) {
    case Words::kOwn:
      return error.what();
    case Words::kOneLine:
      return SafeText(error.what());
    case Words::kConnection:
      return ShowConnectionError(error);
  }
  return ShowConnectionError(error);
}

int ReportFailure(const std::exception& failure, std::FILE* err) {
  if (const auto* error = dynamic_cast<const Error*>(&failure)) {
    std::fprintf(err, "framechat: %s\n", ShowFailure(*error).c_str());
    return ExitCodeFor(error->kind());
  }
  std::fprintf(err, "framechat: %s\n", SafeText(failure.what()).c_str());
  return kExitConnection;
}

}  // namespace framechat
