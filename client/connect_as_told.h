#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "client/command_line.h"
#include "client/frame_client.h"
#include "client/server_trust.h"

namespace framechat {

// Connects as the command line says: host, port, plain or TLS (with --ca, or trust on first
// use by policy; ask is for NewServerPolicy::kAsk). timeout bounds the name lookup and, again,
// the connect with its TLS handshake. Throws Error(kSocket) with the reason in a user's words.
FrameClient ConnectAsTold(const ClientOptions& options, std::chrono::milliseconds timeout,
                          NewServerPolicy policy,
                          const std::function<bool(const std::string& question)>& ask = nullptr);

}  // namespace framechat
