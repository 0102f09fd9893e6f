#include "messaging/chat_relay.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "transport/errors.h"
#include "transport/texts.h"

namespace framechat {

namespace {

bool IsBoundTo(const Account& account, const Connection& connection) {
  return account.ip == connection.PeerIP() && account.port == connection.PeerPortText();
}

void SendChat(ServerState& state, Connection& target, const Connection& requester,
              const char* fileName, const std::string& content, const std::string& from,
              const std::string& to) {
  const SendOptions options = state.SendOptionsFor(false);
  SendOrDrop(target, &requester, [&](Connection& c) {
    SendFrameBytes(c, fileName, content, from, to, texts::kKindChat, options);
  });
}

}  // namespace

std::optional<double> PortTextAsNumber(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "nan" and "inf" are words, not port numbers.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

void HandleChat(ServerState& state, Connection& requester, StateGuard&) {
  const Lines chat = ReadExchangeFile(state.WorkFile(texts::kChatRequestFile));
  const std::string& recipient = LineAt(chat, 1);
  const std::string& sender = chat[0];

  bool senderBound = false;
  for (std::size_t i = 0; i < state.Accounts->size() && !senderBound; ++i) {
    Account& account = state.Accounts->at(i);
    state.CurrentAccount = &account;
    senderBound = account.name == sender && IsBoundTo(account, requester);
  }
  if (!senderBound) return;

  if (recipient == texts::kEveryone) {
    RelayToEveryone(state, chat, requester);
    return;
  }
  if (recipient == sender) {
    WriteExchangeFile(state.WorkFile(texts::kChatSameFile), chat);
    SendExchangeFile(requester, state.WorkFile(texts::kChatSameFile), sender, recipient,
                     texts::kKindChat, state.SendOptionsFor(false));
    return;
  }
  WriteExchangeFile(state.WorkFile(texts::kChatOneFile), chat);
  SendExchangeFile(requester, state.WorkFile(texts::kChatOneFile), sender, recipient,
                   texts::kKindChat, state.SendOptionsFor(false));
  RelayToRecipient(state, chat, requester);
}

void RelayToEveryone(ServerState& state, const Lines& chat, const Connection& requester) {
  // The file would be rewritten with the same lines before every send; write it once and send
  // its bytes to each connection.
  WriteExchangeFile(state.WorkFile(texts::kChatAllFile), chat);
  const std::string content = EncodeExchangeFile(chat);
  for (std::size_t i = 0; i < state.Connections->Count(); ++i) {
    Connection& c = state.Connections->At(i);
    state.CurrentConnection = &c;
    SendChat(state, c, requester, texts::kChatAllFile, content, chat[0], texts::kEveryone);
  }
}

void RelayToRecipient(ServerState& state, const Lines& chat, const Connection& requester) {
  const std::string& recipientName = chat[1];
  Account* recipient = nullptr;
  for (std::size_t i = 0; i < state.Accounts->size(); ++i) {
    Account& account = state.Accounts->at(i);
    state.CurrentAccount = &account;
    if (account.name == recipientName) {
      recipient = &account;
      break;
    }
  }
  if (!recipient) return;
  for (std::size_t i = 0; i < state.Connections->Count(); ++i) {
    Connection& c = state.Connections->At(i);
    state.CurrentConnection = &c;
    if (c.PeerIP() != recipient->ip) continue;
    // Ports compare as numbers here, so a stored port with leading zeros still matches.
    auto port = PortTextAsNumber(recipient->port);
    if (!port) {
      throw Error(ErrorKind::kConvert, "Could not convert variant of type (UnicodeString) into "
                                       "type (Double)");
    }
    if (*port == static_cast<double>(c.PeerPort())) {
      // "chatone.txt" already holds these lines: the echo was just sent from it.
      SendChat(state, c, requester, texts::kChatOneFile, EncodeExchangeFile(chat), chat[0],
               chat[1]);
      return;
    }
  }
}

}  // namespace framechat
