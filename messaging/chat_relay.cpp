#include "messaging/chat_relay.h"

#include <algorithm>

#include "transport/texts.h"

namespace framechat {

void HandleChat(ServerState& state, Request& request, MutexLock&) {
  const Lines& chat = request.lines;
  const std::string& recipient = LineAt(chat, 1);
  const std::string& sender = chat[0];
  Connection& requester = request.requester;

  const auto& named = state.Accounts->AllNamed(sender);
  const bool senderBound = std::any_of(named.begin(), named.end(),
                                       [&](const Account* a) { return a->boundTo == &requester; });
  if (!senderBound) return;

  if (recipient == texts::kEveryone) {
    SendToEveryone(state, EncodeFrame(texts::kChatAllFile, request.replyBody, sender, texts::kEveryone,
                                      texts::kKindChat));
    return;
  }
  if (recipient == sender) {
    Reply(state, requester, texts::kChatSameFile, request.replyBody, texts::kKindChat, sender,
          recipient);
    return;
  }
  // The echo and the relay are the same frame.
  const SharedFrame frame =
      EncodeFrame(texts::kChatOneFile, request.replyBody, sender, recipient, texts::kKindChat);
  Send(state, requester, frame);
  const Account* target = state.Accounts->FirstNamed(recipient);
  if (target && target->boundTo) Send(state, *target->boundTo, frame);
}

}  // namespace framechat
