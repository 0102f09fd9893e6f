/*
 * Sends a notice to everyone connected: a tick checks for receivers under a brief lock, reads the
 * file unlocked, then encodes and queues it as for lines given directly.
 */
#include "messaging/notice.h"

#include "messaging/log_events.h"
#include "transport/exchange_file.h"
#include "transport/texts.h"

namespace framechat {

std::size_t BroadcastNotice(ServerState& state) {
  {
    MutexLock lock(state.StateLock);
    if (!state.Connections || state.Connections->Count() == 0) return 0;
  }
  // Read without the lock: the operator's file may sit on a slow disk.
  return BroadcastNoticeLines(state,
                              ReadExchangeFile(state.config.workingFolder / texts::kNoticeSourceFile));
}

std::size_t BroadcastNoticeLines(ServerState& state, const Lines& lines) {
  const SharedFrame frame = EncodeFrame({.fileName = texts::kNoticeFile,
                                         .from = texts::kServer,
                                         .to = texts::kClient,
                                         .kind = texts::kKindNotice},
                                        EncodeExchangeFile(lines));
  std::size_t sent = 0;
  {
    UnitOfWork unit(state);
    // Tested again: StateLock was free after BroadcastNotice's check, so the registry may be gone
    // by now.
    if (!state.Connections) return 0;
    sent = SendToEveryone(state, frame);
  }
  // The unit's destructor has already released the lock and flushed the frames, so logging holds
  // up neither.
  LogEvent(events::NoticeSent(sent));
  return sent;
}

}  // namespace framechat
