#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// An address with its port, as people type it and as the log, the client and the operator's
// tools show it: an IPv6 address stands in brackets, so that its colons cannot be read as the
// one before the port.
namespace framechat {

// host as it stands before ":port": in brackets when it holds a colon (an IPv6 address).
std::string BracketedHost(std::string_view host);

// "host:port", "[host]:port" for an IPv6 address.
std::string HostAndPort(std::string_view host, std::string_view port);
std::string HostAndPort(std::string_view host, uint16_t port);

}  // namespace framechat
