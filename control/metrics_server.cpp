/*
 * Answers HTTP scrapes of one path with text obtained from a callback. Start binds the address and
 * begins accepting; RequestServer hands each request head to the lambda set in the constructor,
 * which passes it to MetricsResponse and sends the result. MetricsResponse uses no server state,
 * so it can be called without a socket.
 */
#include "control/metrics_server.h"

#include <chrono>

#include "base/errors.h"
#include "base/host_and_port.h"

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

// Checks the form of the request line, then the path, then the method, so a POST to another path
// gets 404 and not 405. body() runs only for the 200, so a refused request costs no scrape.
std::string MetricsResponse(std::string_view head, const std::function<std::string()>& body) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  // In "GET /metrics?x=1 HTTP/1.1" sp1 is 3 and sp2 is 16, which leaves "/metrics?x=1" as the
  // target. With no first space the search is skipped and sp2 is npos too.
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

MetricsServer::MetricsServer(asio::io_context& io, std::string address, uint16_t port,
                             std::function<std::string()> body)
    : address_(std::move(address)),
      port_(port),
      body_(std::move(body)),
      server_(io, {.end = "\r\n\r\n", .maxBytes = kMaxHeadBytes, .deadline = kHeadDeadline},
              nullptr,
              [this](const std::shared_ptr<RequestServer<asio::ip::tcp>::Session>& session,
                     std::string& head) { session->Answer(MetricsResponse(head, body_)); }) {}

void MetricsServer::Start() {
  std::error_code ec;
  const auto ip = asio::ip::make_address(address_, ec);
  if (ec) throw Error(ErrorKind::kBind, "--metrics: \"" + address_ + "\" is no numeric address");
  const asio::ip::tcp::endpoint endpoint(ip, port_);
  auto& acceptor = server_.acceptor();
  acceptor.open(endpoint.protocol(), ec);
  // Has to come before bind to count; it lets a restarted server take the port while old
  // connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that close does not overwrite the reason reported below.
    std::error_code ignored;
    acceptor.close(ignored);
    throw Error(ErrorKind::kBind, "Cannot serve metrics on " + HostAndPort(address_, port_) + ": " +
                                      ec.message() + "; choose another with --metrics");
  }
  // Read back from the socket because with port 0 the system chooses the number.
  boundPort_ = acceptor.local_endpoint().port();
  server_.Accept();
}

void MetricsServer::Stop() { server_.Stop(); }

}  // namespace framechat::control
