#include "messaging/upload.h"

#include "messaging/log_events.h"
#include "messaging/stored_file.h"

namespace framechat {

std::unique_ptr<UploadHold> Uploads::Admit(const FrameHeader& header) {
  // A refused name is refused before its body arrives; and uploads may not use the space the
  // accounts file needs for its next save, counting what those in progress still bring.
  (void)StoredFilePath(state_.config, header.fileName);
  return reserve_.Reserve(state_.config, header.fileName, static_cast<uint64_t>(header.byteCount));
}

std::string Uploads::Store(ReceivedFrame& frame) {
  const auto path = StoredFilePath(state_.config, frame.header.fileName);
  CheckDiskReserve(state_.config, frame.header.fileName, 0);
  frame.upload->Commit(path, TempFile::Durability::kNone);
  state_.counters.uploads.fetch_add(1, std::memory_order_relaxed);
  state_.counters.uploadBytes.fetch_add(static_cast<uint64_t>(frame.header.byteCount),
                                        std::memory_order_relaxed);
  return path.filename().string();
}

void LogStoredUpload(ServerState& state, const Connection& requester, const ReceivedFrame& frame,
                     const std::string& storedName) {
  const Account* from = state.Accounts ? state.Accounts->BoundTo(requester) : nullptr;
  LogEvent(events::Upload(requester, storedName, static_cast<uint64_t>(frame.header.byteCount),
                          from ? &from->name : nullptr));
}

}  // namespace framechat
