#include "messaging/stored_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "base/file_name.h"
#include "transport/refused_name.h"

namespace framechat {

namespace {

// The names this server learnt at start: its executable's, its log file's, its control
// socket's.
bool IsOwnFileName(const ServerConfig& config, const std::string& name) {
  return name == config.executableName ||
         std::find(config.ownFileNames.begin(), config.ownFileNames.end(), name) !=
             config.ownFileNames.end();
}

// 0 when nothing is at path or what is there can only be an earlier upload: a regular file
// with one link, ours, owner-only. Anything else (a program beside the server, the operator's
// notes, a link into another folder) is not the clients' to replace.
int ReplaceRefusal(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  const bool earlierUpload = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                             (st.st_mode & 07777) == 0600;
  return earlierUpload ? 0 : EACCES;
}

}  // namespace

std::filesystem::path StoredFilePath(const ServerConfig& config, const std::string& fileName) {
  std::string name = ReduceFileName(fileName);
  auto path = config.programFolder / name;
  int refusal = 0;
  switch (RefusedFileName(name)) {
    case NameRefusal::kNoFile:
      refusal = EINVAL;
      break;
    case NameRefusal::kServerFile:
      refusal = EACCES;
      break;
    case NameRefusal::kNone:
      // Nor may a client replace the server itself or its log.
      refusal = IsOwnFileName(config, name) ? EACCES : ReplaceRefusal(path);
      break;
  }
  if (refusal != 0) throw FileCreateError(path, refusal);
  return path;
}

}  // namespace framechat
