#include "transport/receive_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "transport/disk_reserve.h"
#include "transport/errors.h"
#include "transport/limits.h"
#include "transport/texts.h"

namespace framechat {

namespace {

std::string TemporaryName() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::string(texts::kTempPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random() % 1000000007);
}

// The body of one frame on its way in: in memory while small, then in a private temporary file
// in the program folder. Nothing is visible under the stored name until Commit(); a spool that
// is not committed removes its temporary.
class BodySpool {
 public:
  explicit BodySpool(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~BodySpool() { Discard(); }
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  void Append(std::string_view bytes) {
    if (fd_ < 0 && memory_.size() + bytes.size() <= limits::kSpoolMemoryThreshold) {
      memory_.append(bytes);
      return;
    }
    if (fd_ < 0) {
      OpenTemporary();
      WriteAll(memory_);
      memory_.clear();
      memory_.shrink_to_fit();
    }
    WriteAll(bytes);
  }

  // Writes what is still in memory to the temporary file and closes it. Outside StateLock.
  void Finish() {
    if (fd_ < 0) OpenTemporary();
    WriteAll(memory_);
    memory_.clear();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw WriteError();
  }

  // Puts the file in place, replacing whatever had that name; a symbolic link there is
  // replaced, not followed. REQUIRES: StateLock held.
  void Commit(const std::filesystem::path& target) {
    if (::rename(tempPath_.c_str(), target.c_str()) != 0) {
      int err = errno;
      throw FileCreateError(target, err);
    }
    tempPath_.clear();
  }

 private:
  void OpenTemporary() {
    tempPath_ = folder_ / TemporaryName();
    fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      int err = errno;
      tempPath_.clear();
      throw FileCreateError(folder_ / "(temporary)", err);
    }
  }

  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A full disk (or a file-size limit) fails the frame; the old file stays.
      if (n <= 0) throw WriteError();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }

  std::filesystem::path folder_;
  std::string memory_;
  int fd_ = -1;
  std::filesystem::path tempPath_;
};

}  // namespace

std::filesystem::path StoredFilePath(const ServerConfig& config, const std::string& fileName) {
  std::string name = ReduceFileName(fileName);
  auto path = config.programFolder / name;
  int refusal = 0;
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    refusal = EINVAL;
  } else if (name == texts::kAccountsFile || name == texts::kNoticeSourceFile ||
             name == config.executableName || name.rfind(texts::kTempPrefix, 0) == 0 ||
             name.starts_with(std::string(texts::kAccountsFile) + texts::kKeptCopyMark)) {
    // Any client could otherwise plant accounts, overwrite the lines a bad load kept aside,
    // send notices in the operator's name or replace the server itself.
    refusal = EACCES;
  }
  if (refusal != 0) throw FileCreateError(path, refusal);
  return path;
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

std::optional<ReceivedFrame> ReceiveFrame(ServerState& state, SocketConnection& connection) {
  if (connection.IsClosing()) return std::nullopt;
  FrameParser& parser = connection.parser;
  parser.Reset();
  BodySpool spool(state.config.programFolder);
  std::string buffer;
  for (;;) {
    if (connection.pending.empty()) {
      // Small reads while a header is awaited keep idle connections cheap; big ones for bodies.
      std::size_t chunk = parser.state() == FrameParser::State::kBody
                              ? std::min<uint64_t>(limits::kBodyReadChunk,
                                                   std::max<uint64_t>(parser.bodyRemaining(), 1))
                              : limits::kHeaderReadChunk;
      buffer.resize(chunk);
      std::size_t n = connection.Read(buffer.data(), buffer.size());
      if (n == 0) {
        if (connection.IsClosing()) return std::nullopt;
        throw ConnectionClosedError();
      }
      buffer.resize(n);
      connection.pending.swap(buffer);
    }
    auto step = parser.Feed(connection.pending);
    if (step.headerReady) {
      CheckDiskReserve(state.config, parser.header().fileName, parser.header().byteCount);
    }
    if (!step.body.empty()) spool.Append(step.body);
    connection.pending.erase(0, step.consumed);
    if (parser.state() == FrameParser::State::kBad) throw parser.error();
    if (parser.state() == FrameParser::State::kComplete) break;
  }
  buffer.clear();
  buffer.shrink_to_fit();
  if (connection.pending.capacity() > limits::kHeaderReadChunk * 2) {
    connection.pending.shrink_to_fit();
  }
  auto path = StoredFilePath(state.config, parser.header().fileName);
  spool.Finish();
  CheckDiskReserve(state.config, parser.header().fileName, 0);
  ReceivedFrame frame{parser.fields(), StateGuard(state.StateLock)};
  spool.Commit(path);
  return frame;
}

}  // namespace framechat
