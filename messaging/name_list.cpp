#include "messaging/name_list.h"

#include "transport/texts.h"

namespace framechat {

Lines OnlineNameLines(ServerState& state) {
  Lines lines;
  if (!state.Accounts) return lines;
  for (std::size_t a = 0; a < state.Accounts->size(); ++a) {
    const Account& account = state.Accounts->at(a);
    if (account.boundTo) lines.push_back(account.name + "|" + account.ip + "|" + account.port);
  }
  return lines;
}

SharedFrame NameListFrame(ServerState& state) {
  return EncodeFrame(texts::kNameListFile, EncodeExchangeFile(OnlineNameLines(state)),
                     texts::kServer, texts::kClient, texts::kKindName, /*nameList=*/true);
}

void BroadcastNameList(ServerState& state) {
  if (!state.Connections) return;
  bool anyone = false;
  for (std::size_t i = 0; i < state.Connections->Count() && !anyone; ++i) {
    anyone = !state.Connections->At(i).IsClosing();
  }
  // During a stop every connection is closing: building lists nobody gets would cost
  // connections times accounts.
  if (!anyone) return;
  SendToEveryone(state, NameListFrame(state));
}

void HandleNameRequest(ServerState& state, Request& request, MutexLock&) {
  Send(state, request.requester, NameListFrame(state));
}

}  // namespace framechat
