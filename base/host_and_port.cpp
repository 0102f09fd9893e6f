#include "base/host_and_port.h"

namespace framechat {

std::string BracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out.append("[").append(host).append("]");
  return out;
}

std::string HostAndPort(std::string_view host, std::string_view port) {
  std::string out = BracketedHost(host);
  out.append(":").append(port);
  return out;
}

std::string HostAndPort(std::string_view host, uint16_t port) {
  return HostAndPort(host, std::to_string(port));
}

}  // namespace framechat
