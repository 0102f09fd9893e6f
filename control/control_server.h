#pragma once

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "control/control_commands.h"
#include "control/request_server.h"

// The control socket: a Unix stream socket, owner-only (0600), on an io_context handed in.
// Each connection carries one request and its reply. Only a peer of the server's own user or
// root is served (SO_PEERCRED); anyone else is closed with nothing said. The commands that
// hash a password run one at a time on a thread of their own; the others on the io_context's.
namespace framechat::control {

class ControlServer {
 public:
  ControlServer(asio::io_context& io, std::filesystem::path path, ControlCommands& commands);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket file and starts accepting. A stale socket file (nothing answers on it)
  // is replaced; a live one, or a file that is no socket, is left alone and the start fails.
  // Throws Error(kBind) with the path and the reason.
  void Start();
  // Stops accepting, ends every connection and removes the socket file. Must run on the
  // io_context's thread, or once it no longer runs.
  void Stop();

  const std::filesystem::path& path() const { return path_; }

 private:
  using Server = RequestServer<asio::local::stream_protocol>;

  static bool Admit(asio::local::stream_protocol::socket& socket);
  void Serve(const std::shared_ptr<Server::Session>& session, std::string& line);

  const std::filesystem::path path_;
  ControlCommands& commands_;
  Server server_;
  bool created_ = false;  // the socket file is ours to remove
  std::atomic<bool> stopping_{false};
  // Last, so that it is joined before anything it uses goes.
  asio::thread_pool slow_{1};
};

}  // namespace framechat::control
