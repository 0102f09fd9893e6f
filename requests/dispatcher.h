#pragma once

#include "app/server_state.h"
#include "transport/frame_header.h"

namespace framechat {

// A request handler: runs on the requester's thread with StateLock held through lock. A handler
// may release the lock around slow work that touches no shared state, and must hold it again
// before it returns.
using RequestHandler = void (*)(ServerState& state, Connection& requester, StateGuard& lock);

struct RequestKind {
  const char* kind;
  RequestHandler handler;  // null: storing the file was the whole request
};

// The request kinds in the order they are tested.
extern const RequestKind kRequestKinds[7];

// Runs the handler of the frame's kind (header field 4); a kind that matches none is no error.
// Throws ListIndexError when the header has no field 4. The lock is released on every path by
// its owner, the caller.
void DispatchRequest(ServerState& state, Connection& requester, const HeaderFields& fields,
                     StateGuard& lock);

}  // namespace framechat
