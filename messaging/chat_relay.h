#pragma once

#include <optional>
#include <string_view>

#include "app/server_state.h"

namespace framechat {

// Handles a "chat" request: line 0 of "chat.txt" is the sender, who must be an account bound to
// the requesting connection; line 1 the recipient: "所有人" for everyone, the sender for
// oneself, or another account's name (echo to the sender, then the relay).
void HandleChat(ServerState& state, Connection& requester, StateGuard& lock);

// Sends the chat lines as "chatall.txt" to every registered connection, the requester's own
// included, each with "to" "所有人". REQUIRES: StateLock held.
void RelayToEveryone(ServerState& state, const Lines& chat, const Connection& requester);

// Sends the chat lines as "chatone.txt" to the connection bound to the first account named by
// line 1, if it is online. REQUIRES: StateLock held, and "chatone.txt" written with these lines
// (HandleChat writes it for the echo).
void RelayToRecipient(ServerState& state, const Lines& chat, const Connection& requester);

// A stored port text as a number the way the recipient lookup compares it: blanks around it,
// a sign, decimals and an exponent are allowed. Nothing when the text is no number.
std::optional<double> PortTextAsNumber(std::string_view text);

}  // namespace framechat
