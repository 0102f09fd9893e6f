#include "transport/exchange_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "base/fd.h"
#include "base/temp_file.h"
#include "transport/frame_header.h"

namespace framechat {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Writes all of bytes. False, with errno set, when the file takes fewer (a full disk, EFBIG
// past a size limit while SIGXFSZ is ignored, an I/O error).
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The folder a path lives in, "." for a bare name.
std::filesystem::path FolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::string EncodeExchangeFile(const Lines& lines) {
  std::size_t size = kBom.size();
  for (const std::string& line : lines) size += line.size() + 2;
  std::string bytes;
  bytes.reserve(size);
  bytes.append(kBom);
  for (const std::string& line : lines) {
    // Lines are UTF-8 already; a byte sequence that is not (the counterpart of an unpaired
    // surrogate) goes out as U+FFFD so that the file always reads back.
    if (IsValidUtf8(line)) {
      bytes.append(line);
    } else {
      bytes.append(DecodeUtf8Lossy(line));
    }
    bytes.append("\r\n");
  }
  return bytes;
}

Lines DecodeExchangeFile(std::string_view bytes) {
  if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
  if (!IsValidUtf8(bytes)) throw EncodingError();
  Lines lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(bytes.substr(start, i - start));
      ++i;
      if (c == '\r' && i < bytes.size() && bytes[i] == '\n') ++i;  // CR LF is one line end
      start = i;
    } else {
      ++i;
    }
  }
  if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
  return lines;
}

Lines ReadExchangeFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the reader (it has no effect on
  // regular files).
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw FileOpenError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileOpenError(path, errno);
  if (S_ISDIR(st.st_mode)) throw FileOpenError(path, EISDIR);

  std::string bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // a FIFO with nothing in it
      throw FileOpenError(path, errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  fd.Close();  // a read-only descriptor: nothing to lose
  return DecodeExchangeFile(bytes);
}

void WriteExchangeFile(const std::filesystem::path& path, const Lines& lines) {
  const std::string bytes = EncodeExchangeFile(lines);
  // O_NOFOLLOW: a symbolic link in the file's place fails the create (ELOOP) instead of
  // letting the write land wherever it points. O_NONBLOCK: a FIFO without a reader fails
  // (ENXIO) instead of hanging. Opening a folder for writing fails with EISDIR before anything
  // is truncated, as does every other create failure.
  //
  // The old content is overwritten and the file then cut to its new length, rather than
  // truncated to nothing first: ext4 treats a truncate to zero followed by a rewrite as a
  // replace-by-truncate and starts writing the file out at close, which makes every later
  // rewrite of the same file wait for the disk. These files are rewritten for every request.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) throw FileCreateError(path, errno);
  if (!WriteAll(fd.get(), bytes)) {
    // The file keeps what was written, and nothing of its old content after that.
    const off_t written = ::lseek(fd.get(), 0, SEEK_CUR);
    (void)!::ftruncate(fd.get(), written < 0 ? 0 : written);
    fd.Close();
    throw WriteError();
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    fd.Close();
    throw WriteError();
  }
  if (fd.Close() != 0) throw WriteError();
}

void WriteExchangeFileAtomic(const std::filesystem::path& path, const Lines& lines) {
  const std::string bytes = EncodeExchangeFile(lines);
  TempFile temp(FolderOf(path), path);
  temp.Write(bytes);
  temp.Commit(path, TempFile::Durability::kSynced);
}

const std::string& LineAt(const Lines& lines, std::size_t index) {
  if (index >= lines.size()) throw ListIndexError(static_cast<long>(index));
  return lines[index];
}

}  // namespace framechat
