#include "messaging/name_list.h"

#include <unordered_set>

#include "transport/texts.h"

namespace framechat {

Lines OnlineNameLines(ServerState& state) {
  Lines lines;
  if (!state.Accounts || !state.Connections) return lines;
  // The peer addresses of the registry, looked up per account: a build runs under the lock at
  // every login and disconnect, so it must not cost accounts times connections.
  std::unordered_set<std::string> live;
  live.reserve(state.Connections->Count());
  for (std::size_t c = 0; c < state.Connections->Count(); ++c) {
    Connection& connection = state.Connections->At(c);
    state.CurrentConnection = &connection;
    live.insert(connection.PeerIP() + '\n' + connection.PeerPortText());
  }
  std::string key;
  for (std::size_t a = 0; a < state.Accounts->size(); ++a) {
    Account& account = state.Accounts->at(a);
    state.CurrentAccount = &account;
    // No peer IP or port text holds a line break, so the key is unambiguous.
    key.assign(account.ip).append(1, '\n').append(account.port);
    if (live.count(key)) lines.push_back(account.name + "|" + account.ip + "|" + account.port);
  }
  return lines;
}

std::string BuildNameList(ServerState& state) {
  Lines lines = OnlineNameLines(state);
  WriteExchangeFile(state.WorkFile(texts::kNameListFile), lines);
  return EncodeExchangeFile(lines);
}

void BroadcastNameList(ServerState& state, const Connection* requester) {
  if (!state.Connections || state.Connections->Count() == 0) return;
  // Nothing that the list depends on changes while the lock is held, so one build serves
  // every send: the bytes on the wire are those of a file rebuilt before each.
  const std::string content = BuildNameList(state);
  const SendOptions options = state.SendOptionsFor(false);
  for (std::size_t i = 0; i < state.Connections->Count(); ++i) {
    Connection& c = state.Connections->At(i);
    state.CurrentConnection = &c;
    SendOrDrop(c, requester, [&](Connection& target) {
      SendFrameBytes(target, texts::kNameListFile, content, texts::kServer, texts::kClient,
                     texts::kKindName, options);
    });
  }
}

void HandleNameRequest(ServerState& state, Connection& requester, StateGuard&) {
  BuildNameList(state);
  SendExchangeFile(requester, state.WorkFile(texts::kNameListFile), texts::kServer,
                   texts::kClient, texts::kKindName, state.SendOptionsFor(false));
}

}  // namespace framechat
