#include "messaging/disk_reserve.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "messaging/limits.h"
#include "transport/frame_header.h"
#include "transport/texts.h"

namespace framechat {

namespace {

// Free bytes on the file system that holds folder, as an unprivileged writer may use them;
// nothing when the system cannot say.
std::optional<uint64_t> FreeDiskBytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace

uint64_t DiskReserve(const ServerConfig& config) {
  if (config.diskReserve) return *config.diskReserve;
  std::error_code ec;
  const auto accounts = std::filesystem::file_size(config.workingFolder / texts::kAccountsFile, ec);
  const uint64_t accountsBytes = ec ? 0 : static_cast<uint64_t>(accounts);
  return std::max<uint64_t>(limits::kDiskReserveFloor, 2 * accountsBytes);
}

void CheckDiskReserve(const ServerConfig& config, std::string_view fileName, uint64_t incoming) {
  const std::optional<uint64_t> free = FreeDiskBytes(config.programFolder);
  if (!free) return;
  const uint64_t reserve = DiskReserve(config);
  if (*free >= reserve && *free - reserve >= incoming) return;
  throw FileCreateError(config.programFolder / ReduceFileName(fileName), ENOSPC);
}

class UploadReserve::Hold final : public UploadHold {
 public:
  Hold(UploadReserve& reserve, uint64_t bytes) : reserve_(reserve), left_(bytes) {}
  ~Hold() override { reserve_.Release(left_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Written bytes are on the disk now, and the free space shows them.
  void Written(uint64_t bytes) override {
    const uint64_t released = std::min(bytes, left_);
    left_ -= released;
    reserve_.Release(released);
  }

 private:
  UploadReserve& reserve_;
  uint64_t left_;
};

std::unique_ptr<UploadHold> UploadReserve::Reserve(const ServerConfig& config,
                                                   std::string_view fileName, uint64_t bytes) {
  // Held across the free-space check, so that two uploads cannot both pass on the same room.
  MutexLock lock(mutex_);
  CheckDiskReserve(config, fileName, outstanding_ + bytes);
  outstanding_ += bytes;
  return std::make_unique<Hold>(*this, bytes);
}

void UploadReserve::Release(uint64_t bytes) {
  if (bytes == 0) return;
  MutexLock lock(mutex_);
  outstanding_ -= bytes;
}

}  // namespace framechat
