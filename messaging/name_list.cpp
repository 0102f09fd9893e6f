/*
 * Builds the list of accounts bound to a connection and limits how often it is pushed. A change
 * either goes out at once or sets nameListPushPending and schedules a delayed push; until that
 * runs, further changes return early. Both ways end in PushNameListNow, which builds the list
 * afresh and sets the time the next change is measured from.
 */
#include "messaging/name_list.h"

#include "messaging/limits.h"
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
  return EncodeFrame({.fileName = texts::kNameListFile,
                      .from = texts::kServer,
                      .to = texts::kClient,
                      .kind = texts::kKindName},
                     EncodeExchangeFile(OnlineNameLines(state)), /*nameList=*/true);
}

namespace {

void PushNameListNow(ServerState& state) REQUIRES(state.StateLock) {
  state.lastNameListPush = Clock::now();
  bool anyone = false;
  for (std::size_t i = 0; i < state.Connections->Count() && !anyone; ++i) {
    anyone = !state.Connections->At(i).IsClosing();
  }
  // During a stop every connection is closing: building lists nobody gets would cost
  // connections times accounts.
  if (!anyone) return;
  SendToEveryone(state, NameListFrame(state));
}

}  // namespace

void BroadcastNameList(ServerState& state) {
  if (!state.Connections) return;
  // The push already scheduled carries this change too.
  if (state.nameListPushPending) return;
  const auto since = Clock::now() - state.lastNameListPush;
  // With no scheduler set, a delayed push could never run, so each change goes out at once.
  if (!state.scheduleNameListPush || since >= limits::kNameListCoalesce) {
    PushNameListNow(state);
    return;
  }
  state.nameListPushPending = true;
  // Rounded up so that the delay never undercuts the interval: 0.4 ms left becomes 1 ms, where
  // truncation would give 0.
  state.scheduleNameListPush(std::chrono::ceil<std::chrono::milliseconds>(
      limits::kNameListCoalesce - since));
}

void PushPendingNameList(ServerState& state) {
  if (!state.nameListPushPending) return;
  // Cleared even when Connections is gone; left set, it would make each later BroadcastNameList
  // return early.
  state.nameListPushPending = false;
  if (state.Connections) PushNameListNow(state);
}

void HandleNameRequest(ServerState& state, Request& request) {
  Send(state, request.requester, NameListFrame(state));
}

}  // namespace framechat
