/*
 * Mounts a tmpfs of a given size over a temporary folder and lets a test use up its space. A
 * failed mount throws nothing but leaves the reason in why_; FreeBytes and FillLeaving would then
 * work on the disk beneath the folder, so check mounted() first.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace framechat::testsupport {

SmallDisk::SmallDisk(uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
      0) {
    mounted_ = true;
  } else {
    why_ = std::string("cannot mount a small disk: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // Runs before folder_ is destroyed, so the mount is gone when the folder is removed.
  if (mounted_) (void)::umount2(folder_.path().c_str(), MNT_DETACH);
}

uint64_t SmallDisk::FreeBytes() const {
  struct statvfs info {};
  // Zero on failure also ends the loop in FillLeaving.
  if (::statvfs(folder_.path().c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

void SmallDisk::FillLeaving(const std::string& name, uint64_t left) const {
  const int fd =
      ::open((folder_.path() / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(64 * 1024, 'f');
  // Free space is measured again for every block. With 100000 bytes to fill, the first write takes
  // 65536 and the next what is then still over.
  while (FreeBytes() > left) {
    const uint64_t over = FreeBytes() - left;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(over, block.size()));
    if (::write(fd, block.data(), n) <= 0) break;
  }
  ::close(fd);
}

}  // namespace framechat::testsupport
