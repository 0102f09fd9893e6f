#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "state/server_state.h"

// Uploads may not use the last of the disk: the accounts file must always be saveable, and a
// client that can upload without logging in could otherwise fill the disk for everyone.
namespace framechat {

// Bytes uploads must leave free: config.diskReserve when set, else the larger of
// limits::kDiskReserveFloor and twice the accounts file's current size.
uint64_t DiskReserve(const ServerConfig& config);

// Free bytes on the file system that holds folder, as an unprivileged writer may use them;
// nothing when the system cannot say.
std::optional<uint64_t> FreeDiskBytes(const std::filesystem::path& folder);

// Refuses an upload, as a file that cannot be created (FileCreateError with ENOSPC), when
// incoming more bytes in the program folder would leave less free than DiskReserve(config).
// Called with the announced byte count before the body arrives and with 0 once it has been
// written. When the free space cannot be read, nothing is refused: the writes themselves then
// report a full disk.
void CheckDiskReserve(const ServerConfig& config, std::string_view fileName, uint64_t incoming);

}  // namespace framechat
