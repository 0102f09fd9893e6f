#pragma once

#include "app/server_state.h"

namespace framechat {

// The online accounts (bound to a registered connection), one "name|ip|port" line each, in
// account table order. REQUIRES: StateLock held.
Lines OnlineNameLines(ServerState& state);

// Writes the online name list as "namelist.txt" and returns its bytes.
// REQUIRES: StateLock held.
std::string BuildNameList(ServerState& state);

// Sends the current name list to every registered connection, in registry order. A connection
// whose send fails is closed and skipped, unless it is the requester (null on a disconnect),
// whose failure passes on. REQUIRES: StateLock held.
void BroadcastNameList(ServerState& state, const Connection* requester);

// Answers a "name" request with the list, to the requester only; no login needed.
void HandleNameRequest(ServerState& state, Connection& requester, StateGuard& lock);

}  // namespace framechat
