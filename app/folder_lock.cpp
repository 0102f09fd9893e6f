/*
 * Opens the folder read-only and takes a non-blocking exclusive flock on that descriptor; a
 * constructor that returns therefore means the lock is held.
 */
#include "app/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace framechat {

// O_CLOEXEC keeps a program this process may execute from inheriting the descriptor, which would
// hold the lock on after the server is gone.
FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_) {
    throw Error(ErrorKind::kFolderLock,
                "Cannot open the folder \"" + FullPath(folder) + "\". " + std::strerror(errno));
  }
  int r;
  do {
    // Only an interrupted call is repeated; after any other failure errno still tells the cases
    // below apart.
    r = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return;
  if (errno == EWOULDBLOCK) {
    throw Error(ErrorKind::kFolderLock, "Another server is already using the folder \"" +
                                            FullPath(folder) +
                                            "\"; this one does not start. Stop that one first, or "
                                            "give this one another folder with --folder.");
  }
  throw Error(ErrorKind::kFolderLock,
              "Cannot lock the folder \"" + FullPath(folder) + "\". " + std::strerror(errno));
}

}  // namespace framechat
