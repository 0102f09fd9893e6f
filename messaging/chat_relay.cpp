/*
 * Turns a chat request into one encoded frame and sends it to everyone, to the sender alone, or to
 * the sender and one recipient. The sender's name is checked against the accounts bound to the
 * requesting connection before anything goes out.
 */
#include "messaging/chat_relay.h"

#include <algorithm>

#include "transport/texts.h"

namespace framechat {

SharedFrame ChatFrame(const Lines& lines, const std::string& replyBody) {
  if (lines.size() < 2) return nullptr;
  const std::string& sender = lines[0];
  const std::string& recipient = lines[1];
  // Everyone is tested before the sender, the same order HandleChat uses, so file name and
  // delivery agree.
  const char* fileName = recipient == texts::kEveryone ? texts::kChatAllFile
                         : recipient == sender         ? texts::kChatSameFile
                                                       : texts::kChatOneFile;
  return EncodeFrame(
      {.fileName = fileName, .from = sender, .to = recipient, .kind = texts::kKindChat}, replyBody);
}

void HandleChat(ServerState& state, Request& request) {
  const Lines& chat = request.lines;
  const std::string& recipient = LineAt(chat, 1);
  const std::string& sender = chat[0];
  Connection& requester = request.requester;

  const auto& named = state.Accounts->AllNamed(sender);
  const bool senderBound = std::any_of(named.begin(), named.end(),
                                       [&](const Account* a) { return a->boundTo == &requester; });
  // Dropped without an answer. Several accounts may share the name; one bound to this connection
  // is enough.
  if (!senderBound) return;

  // The echo, the relay and every copy to everyone are the same frame.
  const SharedFrame frame = request.reply ? request.reply : ChatFrame(chat, request.replyBody);
  if (recipient == texts::kEveryone) {
    SendToEveryone(state, frame);
    return;
  }
  Send(state, requester, frame);
  // The echo was already the delivery; going on would send it twice.
  if (recipient == sender) return;
  const Account* target = state.Accounts->FirstNamed(recipient);
  if (target && target->boundTo) Send(state, *target->boundTo, frame);
}

}  // namespace framechat
