#pragma once

#include <filesystem>
#include <string>

#include "state/server_state.h"

namespace framechat {

// The stored path for a received file name: its last component in the program folder. Throws
// FileCreateError for a name that the server will not store: empty, "." or "..", holding a
// NUL, one of the server's own files, or a name already taken by anything but an earlier
// upload (a regular file with one link, owned by the server's user, mode 0600).
std::filesystem::path StoredFilePath(const ServerConfig& config, const std::string& fileName);

}  // namespace framechat
