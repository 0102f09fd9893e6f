/*
 * Compares the free space of the program folder's file system with a reserve that is either
 * configured or worked out from the accounts file's size, and turns a shortfall into the error of
 * a failed file creation. Nothing is kept between calls, so each check reads the disk and the
 * accounts file again.
 */
#include "app/disk_reserve.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "transport/errors.h"
#include "transport/frame_header.h"
#include "transport/limits.h"
#include "transport/texts.h"

namespace framechat {

uint64_t DiskReserve(const ServerConfig& config) {
  if (config.diskReserve) return *config.diskReserve;
  std::error_code ec;
  const auto accounts = std::filesystem::file_size(config.workingFolder / texts::kAccountsFile, ec);
  const uint64_t accountsBytes = ec ? 0 : static_cast<uint64_t>(accounts);
  // An accounts file that is missing or cannot be measured counts as 0 bytes, which leaves the
  // floor.
  return std::max<uint64_t>(limits::kDiskReserveFloor, 2 * accountsBytes);
}

std::optional<uint64_t> FreeDiskBytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

void CheckDiskReserve(const ServerConfig& config, std::string_view fileName, uint64_t incoming) {
  const std::optional<uint64_t> free = FreeDiskBytes(config.programFolder);
  if (!free) return;
  const uint64_t reserve = DiskReserve(config);
  // The first comparison keeps the unsigned subtraction from wrapping: with 5 MiB free and 8 MiB
  // reserved, the difference is not computed.
  if (*free >= reserve && *free - reserve >= incoming) return;
  throw FileCreateError(config.programFolder / ReduceFileName(fileName), ENOSPC);
}

}  // namespace framechat
