#pragma once

#include <cstddef>

#include "state/server_state.h"

namespace framechat {

// One tick of the notice timer, on the user-interface thread: reads "xt.txt" and queues it as
// "xiaoxi.txt", kind "xiaoxi", to every connection. Returns how many connections got it. An
// unreadable "xt.txt" ends the tick and is thrown to the caller, which reports it.
std::size_t BroadcastNotice(ServerState& state) EXCLUDES(state.StateLock);

}  // namespace framechat
