#pragma once

#include <memory>
#include <string>

#include "messaging/disk_reserve.h"
#include "state/server_state.h"
#include "transport/connection.h"
#include "transport/frame_assembler.h"
#include "transport/frame_header.h"

namespace framechat {

// Files clients put in the program folder: the body of every frame that is no request. An
// upload's name and the disk's room for it are settled once its header is in, before its body
// is read; it is put in place once whole, and the operator's log says so under StateLock.
class Uploads {
 public:
  explicit Uploads(ServerState& state) : state_(state) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // For FrameOptions::checkUpload, on the connection's strand. Throws FileCreateError for a
  // name that is not stored (StoredFilePath) or when the announced bytes would use the disk's
  // reserve (UploadReserve); otherwise the returned hold keeps their room until written.
  std::unique_ptr<UploadHold> Admit(const FrameHeader& header);

  // Puts the complete upload of frame in place under its stored name, without StateLock:
  // nothing reads uploads while the server runs. Returns the name it is stored under. Throws
  // FileCreateError when the name is no longer the clients' or the disk's reserve would be
  // used by now; the temporary file is gone then and nothing is stored.
  std::string Store(ReceivedFrame& frame);

 private:
  ServerState& state_;
  UploadReserve reserve_;
};

// The operator's log line for an upload that Uploads::Store put in place as storedName: the
// account it came from is known only under the lock.
void LogStoredUpload(ServerState& state, const Connection& requester, const ReceivedFrame& frame,
                     const std::string& storedName) REQUIRES(state.StateLock);

}  // namespace framechat
