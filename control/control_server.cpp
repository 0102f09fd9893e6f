#include "control/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "base/errors.h"
#include "control/log_events.h"

namespace framechat::control {

using asio::local::stream_protocol;

class ControlServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ControlServer& owner, stream_protocol::socket socket)
      : owner_(owner), socket_(std::move(socket)), deadline_(socket_.get_executor()),
        input_(kMaxRequestBytes) {}

  void Start() {
    auto self = shared_from_this();
    // A peer that never finishes its request line would hold its session for ever.
    deadline_.expires_after(kRequestDeadline);
    deadline_.async_wait([this, self](std::error_code ec) {
      if (!ec) Close();
    });
    asio::async_read_until(socket_, input_, '\n', [this, self](std::error_code ec, std::size_t n) {
      deadline_.cancel();
      if (ec) return End();  // too long, closed early, or the server stopping
      std::string line(asio::buffers_begin(input_.data()),
                       asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(n - 1));
      input_.consume(n);
      const auto request = DecodeRequest(line);
      // The request may hold a password: it is wiped once answered and never logged.
      std::fill(line.begin(), line.end(), '\0');
      if (!request) return End();
      if (request->command == "adduser" || request->command == "passwd") {
        // Password hashing takes about a second: on the slow thread, so that quick commands
        // and /metrics on this thread are answered meanwhile.
        asio::post(owner_.slow_, [this, self, request = std::move(*request)]() mutable {
          std::optional<Reply> reply;
          if (!owner_.stopping_.load(std::memory_order_acquire)) {
            reply = owner_.commands_.Run(request);
          }
          for (auto& a : request.arguments) std::fill(a.begin(), a.end(), '\0');
          asio::post(socket_.get_executor(), [this, self, reply = std::move(reply),
                                              json = request.json] {
            if (!reply) return End();  // the server stops
            Answer(*reply, json);
          });
        });
        return;
      }
      Answer(owner_.commands_.Run(*request), request->json);
    });
  }

  void Close() {
    std::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
  }

 private:
  void Answer(const Reply& reply, bool json) {
    reply_ = EncodeReply(reply, json);
    asio::async_write(socket_, asio::buffer(reply_),
                      [this, self = shared_from_this()](std::error_code, std::size_t) { End(); });
  }

  void End() {
    Close();
    owner_.sessions_.erase(shared_from_this());
  }

  static constexpr std::chrono::seconds kRequestDeadline{10};

  ControlServer& owner_;
  stream_protocol::socket socket_;
  asio::steady_timer deadline_;
  asio::streambuf input_;
  std::string reply_;
};

ControlServer::ControlServer(asio::io_context& io, std::filesystem::path path,
                             ControlCommands& commands)
    : path_(std::move(path)), commands_(commands), acceptor_(io) {}

ControlServer::~ControlServer() {
  Stop();
  // The slow command under way finishes; those waiting are told the server stops.
  slow_.join();
}

namespace {

Error ControlError(const std::filesystem::path& path, const std::string& reason) {
  return Error(ErrorKind::kBind, "Cannot open the control socket \"" + FullPath(path) + "\": " +
                                     reason);
}

// True when a server answers on the socket file at path.
bool SomeoneListens(const std::filesystem::path& path) {
  asio::io_context probe;
  stream_protocol::socket socket(probe);
  std::error_code ec;
  socket.connect(stream_protocol::endpoint(path.string()), ec);
  return !ec;
}

}  // namespace

void ControlServer::Start() {
  if (path_.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw ControlError(path_, "the path is longer than a Unix socket allows; choose a shorter one with --control");
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw ControlError(path_, "a file that is no socket is in the way");
    if (SomeoneListens(path_)) throw ControlError(path_, "another server answers on it");
    // Left by a server that did not stop cleanly.
    ::unlink(path_.c_str());
  }
  std::error_code ec;
  acceptor_.open(stream_protocol(), ec);
  if (!ec) acceptor_.bind(stream_protocol::endpoint(path_.string()), ec);
  if (ec) {
    acceptor_.close(ec);
    throw ControlError(path_, ec.message());
  }
  created_ = true;
  // Owner-only before anyone is accepted. The file exists for an instant with the umask's
  // mode, which is why every peer's credentials are checked as well.
  if (::chmod(path_.c_str(), 0600) != 0) {
    const int err = errno;
    Stop();
    throw ControlError(path_, std::strerror(err));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Stop();
    throw ControlError(path_, ec.message());
  }
  Accept();
}

void ControlServer::Accept() {
  acceptor_.async_accept([this](std::error_code ec, stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      ucred peer{};
      socklen_t length = sizeof peer;
      const bool known = ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer,
                                      &length) == 0;
      if (known && (peer.uid == ::geteuid() || peer.uid == 0)) {
        auto session = std::make_shared<Session>(*this, std::move(socket));
        sessions_.insert(session);
        session->Start();
      } else {
        LogEvent(events::ControlRefused(known ? std::optional<uint32_t>(peer.uid) : std::nullopt));
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    // Every other error concerns one connection; keep accepting.
    Accept();
  });
}

void ControlServer::Stop() {
  stopping_.store(true, std::memory_order_release);
  std::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& session : std::set(sessions_)) session->Close();
  sessions_.clear();
  if (created_) {
    ::unlink(path_.c_str());
    created_ = false;
  }
}

}  // namespace framechat::control
