#pragma once

#include "app/server_state.h"

namespace framechat {

// Reads "xintiao.txt", appends the confirmation line and writes "xintiaos.txt".
// REQUIRES: StateLock held.
void BuildHeartbeatReply(ServerState& state);

// Answers a heartbeat with "xintiaos.txt", kind "name", from "server" to "client". No login
// is needed.
void HandleHeartbeat(ServerState& state, Connection& requester, StateGuard& lock);

}  // namespace framechat
