#include "control/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/errors.h"
#include "control/log_events.h"

namespace framechat::control {

using asio::local::stream_protocol;

namespace {

// A peer that never finishes its request line would hold its session for ever.
constexpr std::chrono::seconds kRequestDeadline{10};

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

ControlServer::ControlServer(asio::io_context& io, std::filesystem::path path,
                             ControlCommands& commands)
    : path_(std::move(path)),
      commands_(commands),
      server_(io, {.end = "\n", .maxBytes = kMaxRequestBytes, .deadline = kRequestDeadline}, Admit,
              [this](const std::shared_ptr<Server::Session>& session, std::string& line) {
                Serve(session, line);
              }) {}

ControlServer::~ControlServer() {
  Stop();
  // The slow command under way finishes; those waiting are told the server stops.
  slow_.join();
}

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
  auto& acceptor = server_.acceptor();
  std::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(path_.string()), ec);
  if (ec) {
    acceptor.close(ec);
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
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Stop();
    throw ControlError(path_, ec.message());
  }
  server_.Accept();
}

bool ControlServer::Admit(stream_protocol::socket& socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool known =
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
  if (known && (peer.uid == ::geteuid() || peer.uid == 0)) return true;
  LogEvent(events::ControlRefused(known ? std::optional<uint32_t>(peer.uid) : std::nullopt));
  return false;
}

void ControlServer::Serve(const std::shared_ptr<Server::Session>& session, std::string& line) {
  line.pop_back();  // the LF
  const auto request = DecodeRequest(line);
  // The request may hold a password: it is wiped once answered and never logged.
  std::fill(line.begin(), line.end(), '\0');
  if (!request) return session->End();
  if (request->command == "adduser" || request->command == "passwd") {
    // Password hashing takes about a second: on the slow thread, so that quick commands
    // and /metrics on this thread are answered meanwhile.
    asio::post(slow_, [this, session, request = std::move(*request)]() mutable {
      std::optional<Reply> reply;
      if (!stopping_.load(std::memory_order_acquire)) reply = commands_.Run(request);
      for (auto& a : request.arguments) std::fill(a.begin(), a.end(), '\0');
      asio::post(session->executor(), [session, reply = std::move(reply), json = request.json] {
        if (!reply) return session->End();  // the server stops
        session->Answer(EncodeReply(*reply, json));
      });
    });
    return;
  }
  session->Answer(EncodeReply(commands_.Run(*request), request->json));
}

void ControlServer::Stop() {
  stopping_.store(true, std::memory_order_release);
  server_.Stop();
  if (created_) {
    ::unlink(path_.c_str());
    created_ = false;
  }
}

}  // namespace framechat::control
