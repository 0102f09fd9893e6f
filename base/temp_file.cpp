#include "base/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "base/errors.h"

namespace framechat {

namespace {

std::string TemporaryName() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::string(texts::kTempPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "-" +
         std::to_string(random() % 1000000007);
}

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

TempFile::TempFile(const std::filesystem::path& folder, const std::filesystem::path& errorPath) {
  for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
    path_ = folder / TemporaryName();
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_ && errno != EEXIST) break;
  }
  if (!fd_) {
    const int err = errno;
    path_.clear();
    throw FileCreateError(errorPath, err);
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() noexcept {
  fd_.Reset();
  if (!path_.empty()) {
    const int saved = errno;
    ::unlink(path_.c_str());
    errno = saved;
  }
  path_.clear();
}

void TempFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A full disk or a file-size limit (SIGXFSZ is ignored, so the write fails with EFBIG).
    if (n <= 0) throw WriteError();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TempFile::Commit(const std::filesystem::path& target, Durability durability) {
  const bool synced = durability == Durability::kNone || ::fsync(fd_.get()) == 0;
  if (fd_.Close() != 0 || !synced) {
    Discard();
    throw WriteError();
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    Discard();
    throw FileCreateError(target, err);
  }
  path_.clear();
  if (durability == Durability::kSynced) {
    // Makes the rename itself durable. The new content is in place already, so a folder that
    // cannot be synced is not reported as a failed write.
    Fd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
  }
}

void RemoveStaleTemporaries(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(texts::kTempPrefix, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace framechat
