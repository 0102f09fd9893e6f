#pragma once

#include <filesystem>
#include <string>

#include "state/server_state.h"

namespace framechat {

// The stored path for a received file name: its last component in the program folder. Throws
// FileCreateError for a name that the server will not store: one RefusedFileName refuses
// (EINVAL for no file, EACCES for the server's own), the executable's or another of
// config.ownFileNames (EACCES), or a name already taken by anything but an earlier upload (a
// regular file with one link, owned by the server's user, mode 0600).
std::filesystem::path StoredFilePath(const ServerConfig& config, const std::string& fileName);

}  // namespace framechat
