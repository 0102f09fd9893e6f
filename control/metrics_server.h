#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control/request_server.h"

// /metrics over HTTP/1.1, in the Prometheus text format, on an io_context handed in. A
// responder this small needs no HTTP library: one path, GET only, one response per connection.
namespace framechat::control {

class MetricsServer {
 public:
  // body makes the text of one scrape; it runs on the io_context's thread.
  MetricsServer(asio::io_context& io, std::string address, uint16_t port,
                std::function<std::string()> body);
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds and starts accepting. Throws Error(kBind) with the address and the reason.
  void Start();
  // Stops accepting and ends every connection. On the io_context's thread, or once it stopped.
  void Stop();

  uint16_t port() const { return boundPort_; }
  const std::string& address() const { return address_; }

 private:
  const std::string address_;
  const uint16_t port_;
  std::function<std::string()> body_;
  RequestServer<asio::ip::tcp> server_;
  uint16_t boundPort_ = 0;
};

// The response to one request head (up to its empty line): 200 with the body for GET
// /metrics (a query string is ignored), 405 for another method, 404 for another path, 400 for
// what is no HTTP request line.
std::string MetricsResponse(std::string_view head, const std::function<std::string()>& body);

}  // namespace framechat::control
