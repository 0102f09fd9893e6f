#include "app/stored_file.h"

#include <cerrno>

#include "transport/errors.h"
#include "transport/file_name.h"
#include "transport/texts.h"

namespace framechat {

std::filesystem::path StoredFilePath(const ServerConfig& config, const std::string& fileName) {
  std::string name = ReduceFileName(fileName);
  auto path = config.programFolder / name;
  int refusal = 0;
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    refusal = EINVAL;
  } else if (name == texts::kAccountsFile || name == texts::kNoticeSourceFile ||
             name == config.executableName || name.rfind(texts::kTempPrefix, 0) == 0 ||
             name.starts_with(std::string(texts::kAccountsFile) + texts::kKeptCopyMark)) {
    // Any client could otherwise plant accounts, overwrite the lines a bad load kept aside,
    // send notices in the operator's name or replace the server itself.
    refusal = EACCES;
  }
  if (refusal != 0) throw FileCreateError(path, refusal);
  return path;
}

}  // namespace framechat
