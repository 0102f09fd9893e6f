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

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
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

 private:
  Fd owned_;  // empty for standard error, which is not ours to close
  int fd_;
};

struct OpenLog {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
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
  log.pool = std::make_shared<spdlog::details::thread_pool>(kQueuedLines, 1);
  log.logger = std::make_shared<spdlog::async_logger>(
      "framechat", std::make_shared<FdSink>(std::move(fd)), log.pool,
      spdlog::async_overflow_policy::overrun_oldest);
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

std::string ListeningTls(std::string_view address, uint16_t port) {
  return "listening for TLS on " + Peer(address, port);
}

std::string TlsHandshakeFailed(std::string_view peer, std::string_view why) {
  return fmt::format("TLS handshake failed {}: {}", peer, why);
}

std::string ConnectionOpened(const Connection& connection) {
  return "connection opened " + Peer(connection);
}

std::string ConnectionClosed(const Connection& connection) {
  return "connection closed " + Peer(connection);
}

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

std::string RefusedNoDescriptors(std::string_view peer) {
  return fmt::format("connection refused {}: too few descriptors left", peer);
}

std::string DescriptorLimit(uint64_t limit) {
  return fmt::format("descriptor limit {}", limit);
}

std::string ShuttingDown(std::size_t connections) {
  return fmt::format("shutting down, closing {} connection{}", connections,
                     connections == 1 ? "" : "s");
}

std::string Stopped() { return "stopped"; }

}  // namespace events

}  // namespace framechat
