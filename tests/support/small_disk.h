#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace framechat::testsupport {

// A file system of its own of a few MiB (tmpfs), so that a test can fill a disk and read its
// free space exactly, whatever else the machine writes. Mounting needs root; tests skip when
// mounted() is false. Unmounted (lazily) and removed with everything in it.
class SmallDisk {
 public:
  explicit SmallDisk(uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_.path(); }

  uint64_t FreeBytes() const;
  // Fills the disk with a file of that name until at most `left` bytes are free.
  void FillLeaving(const std::string& name, uint64_t left) const;

 private:
  TempFolder folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace framechat::testsupport
