#include "base/event_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/time_text.h"
#include "base/utf8.h"

namespace framechat {

namespace {

using SystemClock = std::chrono::system_clock;

// "2025-03-01T09:12:44.031Z ", the time of an event in UTC.
std::string Stamp(SystemClock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  return fmt::format("{}.{:03d}Z ", TimeText(when, "%Y-%m-%dT%H:%M:%S"),
                     static_cast<int>(ms.count() % 1000));
}

// Every event stays one line for any reader: control characters (C0, DEL and C1), the Unicode
// line and paragraph separators and bytes that are not UTF-8 are written as escapes.
std::string EscapeControls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    const unsigned char c = static_cast<unsigned char>(line[0]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
      line.remove_prefix(1);
      continue;
    }
    const CodePoint cp = CodePointAt(line, 0);
    if (!cp.valid) {
      out += fmt::format("\\x{:02x}", c);
      line.remove_prefix(1);
    } else if ((cp.value >= 0x80 && cp.value <= 0x9F) || cp.value == 0x2028 || cp.value == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp.value));
      line.remove_prefix(cp.length);
    } else {
      out.append(line.substr(0, cp.length));
      line.remove_prefix(cp.length);
    }
  }
  return out;
}

// The log's own thread and what waits for it. Lines are queued up to limits::kLogQueueBytes;
// past that they are dropped and counted, and the count is written once there is room. Below
// the disk reserve (for a file log) lines are not written; one line says so when it begins
// and one when it ends.
class LogWriter {
 public:
  LogWriter(Fd fd, std::filesystem::path file, std::function<uint64_t()> diskReserve)
      : file_(std::move(file)), owned_(std::move(fd)), fd_(owned_ ? owned_.get() : STDERR_FILENO) {
    struct stat st {};
    // Only a regular file fills a disk; a pipe or a terminal has no free space to ask about.
    if (diskReserve && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      diskReserve_ = std::move(diskReserve);
    }
    thread_ = std::thread([this] { Run(); });
  }

  // Writes every queued line, then joins the thread.
  ~LogWriter() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.NotifyOne();
    thread_.join();
  }

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void Push(std::string line) {
    {
      MutexLock lock(mutex_);
      if (queuedBytes_ + line.size() > limits::kLogQueueBytes) {
        ++dropped_;
        return;
      }
      queuedBytes_ += line.size();
      queue_.push_back(std::move(line));
    }
    wake_.NotifyOne();
  }

  std::size_t queuedBytes() {
    MutexLock lock(mutex_);
    return queuedBytes_;
  }

  const std::filesystem::path& file() const { return file_; }

  // The log's next lines go to fd: queued as a line of its own (an empty one, which no event
  // is), so that every line queued before goes to the old file and none is cut.
  void Reopen(Fd fd) {
    {
      MutexLock lock(mutex_);
      reopened_ = std::move(fd);
      queue_.emplace_back();
    }
    wake_.NotifyOne();
  }

 private:
  void Run() {
    MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && queue_.empty() && dropped_ == 0) wake_.Wait(mutex_);
      if (queue_.empty() && dropped_ == 0) return;  // stopping, and all written
      const uint64_t dropped = std::exchange(dropped_, 0);
      std::string line;
      bool reopen = false;
      if (!queue_.empty()) {
        line = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= line.size();
        reopen = line.empty();
      }
      if (reopen && reopened_) {
        owned_ = std::move(reopened_);
        fd_ = owned_.get();
      }
      MutexUnlock unlocked(mutex_);
      // The count goes before the lines that came after the drop.
      if (dropped > 0) {
        Offer(Stamp(SystemClock::now()) +
              fmt::format("log dropped {} line{}: it could not keep up\n", dropped,
                          dropped == 1 ? "" : "s"));
      }
      if (!line.empty()) Offer(line);
    }
  }

  // Writes line unless the disk is below its reserve.
  void Offer(const std::string& line) {
    if (diskReserve_) {
      struct statvfs info {};
      if (::fstatvfs(fd_, &info) == 0) {
        const uint64_t free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
        const uint64_t reserve = diskReserve_();
        if (free < reserve + line.size()) {
          if (notWritten_ == 0) {
            Write(Stamp(SystemClock::now()) +
                  fmt::format("log paused: less than {} bytes free on its disk, which the "
                              "accounts and uploads need\n",
                              reserve));
          }
          ++notWritten_;
          return;
        }
      }
    }
    if (notWritten_ > 0) {
      Write(Stamp(SystemClock::now()) +
            fmt::format("log resumed: {} line{} not written while the disk was short of room\n",
                        notWritten_, notWritten_ == 1 ? " was" : "s were"));
      notWritten_ = 0;
    }
    Write(line);
  }

  // One write(2) per line, to a descriptor of its own: no stdio buffer to lose at a crash.
  void Write(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log that cannot be written loses the line, never the server
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  const std::filesystem::path file_;       // empty for standard error
  Fd owned_;                               // empty for standard error, which is not ours to close
  int fd_;                                 // the thread's own, once it runs
  std::function<uint64_t()> diskReserve_;  // empty: the disk is not watched

  Mutex mutex_;
  CondVar wake_;
  std::deque<std::string> queue_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  Fd reopened_ GUARDED_BY(mutex_);  // the file Reopen opened
  bool stopping_ GUARDED_BY(mutex_) = false;

  uint64_t notWritten_ = 0;  // the thread's own: lines held back by the reserve
  std::thread thread_;
};

// The one log of the process: events come from every part of the server and the log outlives
// none of them.
constinit Mutex logMutex;
std::unique_ptr<LogWriter> theLog GUARDED_BY(logMutex);

}  // namespace

// A name as it appears in a line: quoted, so that blanks and an empty name stay visible, with
// its quotes and backslashes escaped, so that it cannot end its field early; a long one is cut,
// with its whole length noted.
std::string LogQuoted(std::string_view name) {
  std::string_view shown = name;
  if (shown.size() > limits::kLogFieldBytes) {
    std::size_t cut = limits::kLogFieldBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    shown = name.substr(0, cut);
  }
  std::string out = "\"";
  for (char c : shown) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  if (shown.size() < name.size()) out += fmt::format("... ({} bytes)", name.size());
  return out;
}

void OpenEventLog(const std::filesystem::path& file, std::function<uint64_t()> diskReserve) {
  CloseEventLog();
  Fd fd;
  if (!file.empty()) {
    fd.Reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) throw FileCreateError(file, errno);
  }
  auto log = std::make_unique<LogWriter>(std::move(fd), file, std::move(diskReserve));
  MutexLock lock(logMutex);
  theLog = std::move(log);
}

void CloseEventLog() {
  std::unique_ptr<LogWriter> closing;
  {
    MutexLock lock(logMutex);
    std::swap(closing, theLog);
  }
  // Writes what is queued and joins its thread, which the descriptor outlives.
  closing.reset();
}

void ReopenEventLog() {
  MutexLock lock(logMutex);
  if (!theLog || theLog->file().empty()) return;
  Fd fd(::open(theLog->file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) throw FileCreateError(theLog->file(), errno);
  theLog->Reopen(std::move(fd));
}

bool EventLogOnFile() {
  MutexLock lock(logMutex);
  return theLog && !theLog->file().empty();
}

bool EventLogOpen() {
  MutexLock lock(logMutex);
  return theLog != nullptr;
}

std::size_t EventLogQueuedBytes() {
  MutexLock lock(logMutex);
  return theLog ? theLog->queuedBytes() : 0;
}

void LogEvent(std::string_view line) {
  // Held while queueing, so that a log taken here never closes meanwhile: queueing only moves
  // the line in (or drops it), so this lock is never held for long.
  MutexLock lock(logMutex);
  if (!theLog) return;
  theLog->Push(Stamp(SystemClock::now()) + EscapeControls(line) + "\n");
}

}  // namespace framechat
