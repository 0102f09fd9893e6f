#include "control/metrics_server.h"

#include <chrono>

#include "base/errors.h"

namespace framechat::control {

namespace {

// A request head is a line and a few headers; a scraper sends far less.
constexpr std::size_t kMaxHeadBytes = 8192;
// A connection that sends no whole head in this time is closed.
constexpr std::chrono::seconds kHeadDeadline{10};

std::string Response(const char* status, const std::string& contentType, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace

std::string MetricsResponse(std::string_view head, const std::function<std::string()>& body) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return Response("400 Bad Request", "text/plain; charset=utf-8", "bad request\n");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return Response("404 Not Found", "text/plain; charset=utf-8", "only /metrics is here\n");
  if (method != "GET") return Response("405 Method Not Allowed", "text/plain; charset=utf-8", "GET only\n");
  return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body());
}

class MetricsServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(MetricsServer& owner, asio::ip::tcp::socket socket)
      : owner_(owner), socket_(std::move(socket)), deadline_(socket_.get_executor()),
        input_(kMaxHeadBytes) {}

  void Start() {
    auto self = shared_from_this();
    deadline_.expires_after(kHeadDeadline);
    deadline_.async_wait([this, self](std::error_code ec) {
      if (!ec) Close();
    });
    asio::async_read_until(socket_, input_, "\r\n\r\n", [this, self](std::error_code ec, std::size_t n) {
      deadline_.cancel();
      if (ec) return End();
      const std::string head(asio::buffers_begin(input_.data()),
                             asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(n));
      response_ = MetricsResponse(head, owner_.body_);
      asio::async_write(socket_, asio::buffer(response_), [this, self](std::error_code, std::size_t) {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        End();
      });
    });
  }

  void Close() {
    std::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
  }

 private:
  void End() {
    Close();
    owner_.sessions_.erase(shared_from_this());
  }

  MetricsServer& owner_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::streambuf input_;
  std::string response_;
};

MetricsServer::MetricsServer(asio::io_context& io, std::string address, uint16_t port,
                             std::function<std::string()> body)
    : address_(std::move(address)), port_(port), body_(std::move(body)), acceptor_(io) {}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Start() {
  std::error_code ec;
  const auto ip = asio::ip::make_address(address_, ec);
  if (ec) throw Error(ErrorKind::kBind, "--metrics: \"" + address_ + "\" is no numeric address");
  const asio::ip::tcp::endpoint endpoint(ip, port_);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    throw Error(ErrorKind::kBind, "Cannot serve metrics on " + address_ + ":" +
                                      std::to_string(port_) + ": " + ec.message() +
                                      "; choose another with --metrics");
  }
  boundPort_ = acceptor_.local_endpoint().port();
  Accept();
}

void MetricsServer::Accept() {
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      auto session = std::make_shared<Session>(*this, std::move(socket));
      sessions_.insert(session);
      session->Start();
    }
    Accept();
  });
}

void MetricsServer::Stop() {
  std::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& session : std::set(sessions_)) session->Close();
  sessions_.clear();
}

}  // namespace framechat::control
