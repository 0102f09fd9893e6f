#pragma once

#include <cstddef>

#include "state/server_state.h"
#include "transport/exchange_file.h"

namespace framechat {

// One tick of the notice timer, on the user-interface thread: reads "xt.txt" and queues it as
// "xiaoxi.txt", kind "xiaoxi", to every connection. Returns how many connections got it. An
// unreadable "xt.txt" ends the tick and is thrown to the caller, which reports it.
std::size_t BroadcastNotice(ServerState& state) EXCLUDES(state.StateLock);

// Queues lines as the notice to every connection now, as a tick would send "xt.txt" (the
// operator's framechatctl notice TEXT). Returns how many connections got it.
std::size_t BroadcastNoticeLines(ServerState& state, const Lines& lines) EXCLUDES(state.StateLock);

}  // namespace framechat
