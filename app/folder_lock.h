#pragma once

#include <filesystem>

#include "base/fd.h"

namespace framechat {

// An exclusive lock on a folder for as long as the object lives: flock on the folder's own
// descriptor, so that nothing is added to the folder and the lock ends with the process, even
// when it is killed. Two servers on one folder would each save the accounts file over the
// other's registrations.
class FolderLock {
 public:
  // Takes the lock without waiting. Throws Error(kFolderLock) naming the folder when another
  // process holds it, or with the system's reason when the folder cannot be opened or locked.
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;

 private:
  Fd fd_;
};

}  // namespace framechat
