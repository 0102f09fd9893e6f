#pragma once

#include <filesystem>
#include <string_view>

#include "base/fd.h"

// A private file (mode 0600) in the folder of the file it will become. Nothing is visible
// under the final name until Commit, which replaces whatever had that name (a symbolic link
// there is replaced, not followed). A temporary that is not committed removes itself, so a
// failed write, a cut frame or an exception leaves the old file as it was.
namespace framechat {

namespace texts {
// Every temporary file the server makes starts with this; received files may not use it.
inline constexpr const char* kTempPrefix = ".framechat-tmp-";
}  // namespace texts

class TempFile {
 public:
  // Creates the temporary in folder. Throws FileCreateError naming errorPath when it cannot.
  TempFile(const std::filesystem::path& folder, const std::filesystem::path& errorPath);
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Appends bytes. Throws WriteError when the disk takes fewer (full disk, file-size limit).
  void Write(std::string_view bytes);

  enum class Durability { kNone, kSynced };
  // Closes the file and renames it to target in the same folder. kSynced flushes the content
  // before the rename and the folder after it, so a crash leaves the old file or the new one.
  // Throws WriteError when the content may not have reached the disk, FileCreateError (naming
  // target) when the rename fails; the temporary is gone either way.
  void Commit(const std::filesystem::path& target, Durability durability);

  const std::filesystem::path& path() const { return path_; }

 private:
  void Discard() noexcept;

  Fd fd_;
  std::filesystem::path path_;
};

// Removes temporary files left in a folder by a run that was killed.
void RemoveStaleTemporaries(const std::filesystem::path& folder);

}  // namespace framechat
