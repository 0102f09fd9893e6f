#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

// The accept loop and the live connections of a service that takes one request per
// connection and answers it once: the control socket and /metrics. The accept loop survives
// every error that concerns one connection. Everything but what the owner posts elsewhere runs
// on the io_context's thread.
namespace framechat::control {

template <typename Protocol>
class RequestServer {
 public:
  using Socket = typename Protocol::socket;
  using Acceptor = typename Protocol::acceptor;
  class Session;

  struct Options {
    std::string end;                // what ends a request: "\n", "\r\n\r\n"
    std::size_t maxBytes;           // a longer request is dropped unanswered
    std::chrono::seconds deadline;  // a peer that sends no whole request by then is dropped
  };
  // Whether to serve an accepted peer; one refused is closed at once, with nothing said.
  using Admit = std::function<bool(Socket& socket)>;
  // Takes a request, its end included, and sooner or later calls Answer or End on session
  // (on the io_context's thread). request is a copy of its own, which it may wipe.
  using Serve = std::function<void(const std::shared_ptr<Session>& session, std::string& request)>;

  RequestServer(asio::io_context& io, Options options, Admit admit, Serve serve)
      : options_(std::move(options)),
        admit_(std::move(admit)),
        serve_(std::move(serve)),
        acceptor_(io) {}
  ~RequestServer() { Stop(); }
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // The owner opens, binds and listens on it before Accept.
  Acceptor& acceptor() { return acceptor_; }

  // Accepts peers until Stop.
  void Accept() {
    acceptor_.async_accept([this](std::error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        if (!admit_ || admit_(socket)) {
          auto session = std::make_shared<Session>(*this, std::move(socket));
          sessions_.insert(session);
          session->Start();
        } else {
          std::error_code ignored;
          socket.close(ignored);
        }
      }
      // Every other error concerns one connection; keep accepting.
      Accept();
    });
  }

  // Stops accepting and ends every connection. On the io_context's thread, or once it no
  // longer runs.
  void Stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& session : std::set(sessions_)) session->Close();
    sessions_.clear();
  }

 private:
  const Options options_;
  const Admit admit_;
  const Serve serve_;
  Acceptor acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;  // io_context's thread only
};

template <typename Protocol>
class RequestServer<Protocol>::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RequestServer& owner, Socket socket)
      : owner_(owner),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        input_(owner.options_.maxBytes) {}

  void Start() {
    auto self = this->shared_from_this();
    // A peer that never finishes its request would hold its session for ever.
    deadline_.expires_after(owner_.options_.deadline);
    deadline_.async_wait([this, self](std::error_code ec) {
      if (!ec) Close();
    });
    asio::async_read_until(
        socket_, input_, owner_.options_.end, [this, self](std::error_code ec, std::size_t n) {
          deadline_.cancel();
          if (ec) return End();  // too long, closed early, or the server stopping
          std::string request(asio::buffers_begin(input_.data()),
                              asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(n));
          input_.consume(n);
          owner_.serve_(self, request);
        });
  }

  // Sends answer, then ends the connection.
  void Answer(std::string answer) {
    answer_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(answer_),
                      [this, self = this->shared_from_this()](std::error_code, std::size_t) {
                        std::error_code ignored;
                        socket_.shutdown(Socket::shutdown_send, ignored);
                        End();
                      });
  }

  // Ends the connection without an answer.
  void End() {
    Close();
    owner_.sessions_.erase(this->shared_from_this());
  }

  void Close() {
    std::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  RequestServer& owner_;
  Socket socket_;
  asio::steady_timer deadline_;
  asio::streambuf input_;
  std::string answer_;
};

}  // namespace framechat::control
