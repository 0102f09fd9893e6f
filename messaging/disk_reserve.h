#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/mutex.h"
#include "state/server_state.h"
#include "transport/frame_assembler.h"

// Uploads may not use the last of the disk: the accounts file must always be saveable, and a
// client that can upload without logging in could otherwise fill the disk for everyone.
namespace framechat {

// Bytes uploads must leave free: config.diskReserve when set, else the larger of
// limits::kDiskReserveFloor and twice the accounts file's current size.
uint64_t DiskReserve(const ServerConfig& config);

// Refuses an upload, as a file that cannot be created (FileCreateError with ENOSPC), when
// incoming more bytes in the program folder would leave less free than DiskReserve(config).
// Called with the announced byte count before the body arrives and with 0 once it has been
// written. When the free space cannot be read, nothing is refused: the writes themselves then
// report a full disk.
void CheckDiskReserve(const ServerConfig& config, std::string_view fileName, uint64_t incoming);

// The bytes that uploads in progress have announced and not yet written. Each upload is
// checked against the free space less all of them, so that uploads arriving together cannot
// each count on the same free space.
class UploadReserve {
 public:
  UploadReserve() = default;
  UploadReserve(const UploadReserve&) = delete;
  UploadReserve& operator=(const UploadReserve&) = delete;

  // Refuses the upload as CheckDiskReserve does when bytes more than the uploads in progress
  // still need would leave less than DiskReserve(config) free; otherwise reserves them until
  // they are written or the returned hold is dropped. The hold must not outlive this object.
  std::unique_ptr<UploadHold> Reserve(const ServerConfig& config, std::string_view fileName,
                                      uint64_t bytes);

 private:
  class Hold;
  void Release(uint64_t bytes);

  Mutex mutex_;
  uint64_t outstanding_ GUARDED_BY(mutex_) = 0;
};

}  // namespace framechat
