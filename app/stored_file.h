#pragma once

#include <filesystem>
#include <string>

#include "state/server_state.h"

namespace framechat {

// The stored path for a received file name: its last component in the program folder. Throws
// FileCreateError for a name that the server will not store: empty, "." or "..", holding a
// NUL, or one of the server's own files.
std::filesystem::path StoredFilePath(const ServerConfig& config, const std::string& fileName);

}  // namespace framechat
