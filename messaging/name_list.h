#pragma once

#include "state/request.h"
#include "state/server_state.h"

namespace framechat {

// The online accounts (bound to a live connection), one "name|ip|port" line each, in account
// table order. REQUIRES: StateLock held.
Lines OnlineNameLines(ServerState& state) REQUIRES(state.StateLock);

// The online name list as a frame: "namelist.txt", kind "name", from "server" to "client".
SharedFrame NameListFrame(ServerState& state) REQUIRES(state.StateLock);

// The name list changed: queues the current list to every connection that is not closing, in
// registry order, now or, when a list went out a moment ago, a moment later (one list then
// carries every change of a burst).
void BroadcastNameList(ServerState& state) REQUIRES(state.StateLock);

// The delayed push that BroadcastNameList scheduled, with the list as it is now.
void PushPendingNameList(ServerState& state) REQUIRES(state.StateLock);

// Answers a "name" request with the list, to the requester only; no login needed.
void HandleNameRequest(ServerState& state, Request& request) REQUIRES(state.StateLock);

}  // namespace framechat
