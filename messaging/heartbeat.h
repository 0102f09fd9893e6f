#pragma once

#include "state/request.h"
#include "state/server_state.h"

namespace framechat {

// Answers a heartbeat with its own lines and the confirmation line as "xintiaos.txt", kind
// "name", from "server" to "client". No login is needed.
void HandleHeartbeat(ServerState& state, Request& request, MutexLock& lock)
    REQUIRES(state.StateLock);

}  // namespace framechat
