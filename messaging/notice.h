#pragma once

#include "app/server_state.h"

namespace framechat {

// Reads "xt.txt" and writes its lines as "xiaoxi.txt". REQUIRES: StateLock held.
void PrepareNotice(ServerState& state);

// One tick of the notice timer, on the user-interface thread: takes StateLock and sends the
// operator's notice to every registered connection, reading "xt.txt" again for each. A
// connection whose send fails is closed and skipped; an unreadable "xt.txt" ends the tick and
// is thrown to the caller, which reports it.
void BroadcastNotice(ServerState& state);

}  // namespace framechat
