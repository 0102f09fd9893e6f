#include "messaging/notice.h"

#include "transport/event_log.h"
#include "transport/texts.h"

namespace framechat {

void PrepareNotice(ServerState& state) {
  Lines lines = ReadExchangeFile(state.WorkFile(texts::kNoticeSourceFile));
  WriteExchangeFile(state.WorkFile(texts::kNoticeFile), lines);
}

void BroadcastNotice(ServerState& state) {
  StateGuard lock(state.StateLock);
  if (!state.Connections) return;
  const SendOptions options = state.SendOptionsFor(true);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < state.Connections->Count(); ++i) {
    Connection& c = state.Connections->At(i);
    state.CurrentConnection = &c;
    // The operator may edit the notice during a tick; each connection gets the file as it is.
    PrepareNotice(state);
    sent += SendOrDrop(c, nullptr, [&](Connection& target) {
      SendExchangeFile(target, state.WorkFile(texts::kNoticeFile), texts::kServer, texts::kClient,
                       texts::kKindNotice, options);
    });
  }
  LogEvent(events::NoticeSent(sent));
}

}  // namespace framechat
