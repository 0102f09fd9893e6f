#pragma once

#include "state/request.h"
#include "state/server_state.h"

namespace framechat {

// Handles a "chat" request: line 0 of its body is the sender, whom an account of that name
// bound to the requesting connection must stand for; line 1 the recipient: "所有人" for
// everyone, the sender for oneself, or another account's name (echo to the sender, then the
// relay to the connection bound to the first account of that name, when there is one).
// The frame every copy of the chat is: its file name follows the recipient ("所有人", the sender
// or another name). Null when the lines name no recipient.
SharedFrame ChatFrame(const Lines& lines, const std::string& replyBody);

void HandleChat(ServerState& state, Request& request) REQUIRES(state.StateLock);

}  // namespace framechat
