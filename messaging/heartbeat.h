#pragma once

#include "state/request.h"
#include "state/server_state.h"

namespace framechat {

// The body of a heartbeat's reply: its own lines, then the confirmation line.
std::string HeartbeatReplyBody(const Lines& lines);

// The reply frame: replyBody as "xintiaos.txt", kind "name", from "server" to "client".
SharedFrame HeartbeatFrame(const Lines& lines, const std::string& replyBody);

// Answers a heartbeat with HeartbeatReplyBody as "xintiaos.txt", kind "name", from "server" to
// "client". No login is needed.
void HandleHeartbeat(ServerState& state, Request& request) REQUIRES(state.StateLock);

}  // namespace framechat
