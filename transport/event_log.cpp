#include "transport/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "transport/errors.h"
#include "transport/fd.h"

namespace framechat {

namespace {

// Lines waiting for the log's thread; past this the oldest give way.
constexpr std::size_t kQueuedLines = 4096;

// Writes each formatted line with one write(2) to a descriptor of its own: no stdio buffer to
// lose at a crash, and a file opened with O_CLOEXEC and mode 0600, which spdlog's own file
// sink does not promise. Only the log's one thread calls it, hence no mutex.
class FdSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FdSink(Fd fd) : owned_(std::move(fd)), fd_(owned_ ? owned_.get() : STDERR_FILENO) {}

  // Runs on the log's thread, between two lines (queued by ReopenEventLog as a line of its
  // own), so that the lines before it end in the old file and none is cut.
  void Replace(Fd fd) {
    owned_ = std::move(fd);
    fd_ = owned_.get();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.logger_name == kReopenMarker) {
      std::lock_guard<std::mutex> lock(reopenMutex_);
      if (reopened_) Replace(std::move(reopened_));
      return;
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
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
  void flush_() override {}

 public:
  // The logger name of the marker line that hands the sink its new descriptor.
  static constexpr std::string_view kReopenMarker = "framechat-reopen";
  void HandOver(Fd fd) {
    std::lock_guard<std::mutex> lock(reopenMutex_);
    reopened_ = std::move(fd);
  }

 private:
  Fd owned_;  // empty for standard error, which is not ours to close
  int fd_;
  std::mutex reopenMutex_;  // guards reopened_, handed from ReopenEventLog's thread
  Fd reopened_;
};

struct OpenLog {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<FdSink> sink;
  std::filesystem::path file;  // empty for standard error
};

// The one log of the process, as spdlog keeps its own registry: events come from every part
// of the server and the log outlives none of them.
std::mutex logMutex;
OpenLog theLog;  // guarded by logMutex

std::string EscapeControls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A name as it appears in a line: quoted, so that blanks and an empty name stay visible.
std::string Quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

}  // namespace

void OpenEventLog(const std::filesystem::path& file) {
  CloseEventLog();
  Fd fd;
  if (!file.empty()) {
    fd.Reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) throw FileCreateError(file, errno);
  }
  OpenLog log;
  log.file = file;
  log.sink = std::make_shared<FdSink>(std::move(fd));
  log.pool = std::make_shared<spdlog::details::thread_pool>(kQueuedLines, 1);
  log.logger = std::make_shared<spdlog::async_logger>(
      "framechat", log.sink, log.pool, spdlog::async_overflow_policy::overrun_oldest);
  log.logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc));
  std::lock_guard<std::mutex> lock(logMutex);
  theLog = std::move(log);
}

void CloseEventLog() {
  OpenLog closing;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    std::swap(closing, theLog);
  }
  // The pool's destructor writes every queued line, then joins its thread; only after that
  // join may the sink's descriptor close.
  closing.pool.reset();
  closing.logger.reset();
}

void ReopenEventLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  if (!theLog.logger || theLog.file.empty()) return;
  Fd fd(::open(theLog.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) throw FileCreateError(theLog.file, errno);
  theLog.sink->HandOver(std::move(fd));
  // The marker goes through the same queue as the lines, so the switch happens in their order.
  spdlog::details::log_msg marker(FdSink::kReopenMarker, spdlog::level::info, "");
  auto logger = theLog.logger;
  theLog.pool->post_log(std::move(logger), marker, spdlog::async_overflow_policy::block);
}

bool EventLogOnFile() {
  std::lock_guard<std::mutex> lock(logMutex);
  return theLog.logger != nullptr && !theLog.file.empty();
}

bool EventLogOpen() {
  std::lock_guard<std::mutex> lock(logMutex);
  return theLog.logger != nullptr;
}

void LogEvent(std::string_view line) {
  // Held while queueing, so that a logger taken here never outlives its pool: queueing only
  // copies the line (a full queue drops its oldest), so this lock is never held for long.
  std::lock_guard<std::mutex> lock(logMutex);
  if (!theLog.logger) return;
  const std::string text = EscapeControls(line);
  theLog.logger->info(std::string_view(text));
}

void LoggedSave(const std::filesystem::path& file, const std::function<void()>& write) {
  try {
    write();
  } catch (const std::exception& e) {
    LogEvent(events::SaveFailed(file, e.what()));
    throw;
  }
  LogEvent(events::SaveDone(file));
}

namespace events {

std::string Peer(std::string_view ip, uint16_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string Peer(const Connection& connection) {
  return Peer(connection.PeerIP(), connection.PeerPort());
}

std::string Listening(std::string_view address, uint16_t port) {
  return "listening on " + Peer(address, port);
}

std::string ConnectionOpened(const Connection& connection) {
  return "connection opened " + Peer(connection);
}

std::string ConnectionClosed(const Connection& connection, std::string_view reason) {
  return fmt::format("connection closed {}: {}", Peer(connection), reason);
}

std::string Started(std::string_view version, const std::filesystem::path& folder,
                    std::string_view listener, std::size_t accounts) {
  return fmt::format("started framechat-server {}: folder {}, listening on {}, {} account{} loaded",
                     version, FullPath(folder), listener, accounts, accounts == 1 ? "" : "s");
}

std::string Upload(const Connection& connection, std::string_view fileName, uint64_t bytes,
                   const std::string* account) {
  return fmt::format("upload stored {} ({} bytes) from {}{}", Quoted(fileName), bytes,
                     Peer(connection), account ? " as " + Quoted(*account) : std::string());
}

std::string LoginTakeover(const Connection& connection, std::string_view name,
                          const Connection& previous) {
  return fmt::format("login {} from {} takes the account over from {}", Quoted(name),
                     Peer(connection), Peer(previous));
}

std::string ErrorShown(std::string_view message) { return fmt::format("error: {}", message); }

std::string OperatorAction(std::string_view action, std::string_view target, bool done,
                           std::string_view detail) {
  return fmt::format("framechatctl {} {} {}{}{}", action, Quoted(target), done ? "done" : "failed",
                     detail.empty() ? "" : ": ", detail);
}

std::string Reloaded(std::string_view by) { return fmt::format("reload requested by {}", by); }

std::string Login(const Connection& connection, std::string_view name, bool accepted) {
  return fmt::format("login {} {} from {}", accepted ? "accepted" : "refused", Quoted(name),
                     Peer(connection));
}

std::string Registration(const Connection& connection, std::string_view name, bool accepted) {
  return fmt::format("registration {} {} from {}", accepted ? "accepted" : "refused (name taken)",
                     Quoted(name), Peer(connection));
}

std::string DroppedNotReading(const Connection& connection, std::size_t bytesWaiting) {
  return fmt::format("connection dropped {}: not reading ({} bytes waiting)", Peer(connection),
                     bytesWaiting);
}

std::string NoticeSent(std::size_t connections) {
  return fmt::format("notice sent to {} connection{}", connections, connections == 1 ? "" : "s");
}

std::string SaveDone(const std::filesystem::path& file) {
  return "save done " + FullPath(file);
}

std::string SaveFailed(const std::filesystem::path& file, std::string_view reason) {
  return fmt::format("save failed {}: {}", FullPath(file), reason);
}

std::string CloseRequested(std::string_view signalName) {
  return fmt::format("close requested by {}", signalName);
}

std::string ShuttingDown(std::size_t connections) {
  return fmt::format("shutting down, closing {} connection{}", connections,
                     connections == 1 ? "" : "s");
}

std::string Stopped() { return "stopped"; }

}  // namespace events

}  // namespace framechat
