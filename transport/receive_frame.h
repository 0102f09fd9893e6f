#pragma once

#include <optional>

#include "app/server_state.h"
#include "transport/frame_header.h"
#include "transport/socket_connection.h"

namespace framechat {

struct ReceivedFrame {
  HeaderFields fields;
  StateGuard lock;  // StateLock, held from putting the file in place to the end of dispatch
};

// Reads one frame from the connection without holding StateLock, then takes the lock and puts
// the received file in place in the program folder under the last component of its name.
// Returns nothing when the connection is ending; throws when the frame is bad, the peer goes
// away mid-frame or the file cannot be put in place (nothing is stored then).
std::optional<ReceivedFrame> ReceiveFrame(ServerState& state, SocketConnection& connection);

// The stored path for a received file name, or throws FileCreateError for a name that the
// server will not store: empty, "." or "..", holding a NUL, or one of the server's own files.
std::filesystem::path StoredFilePath(const ServerConfig& config, const std::string& fileName);

// Removes temporary files left in a folder by a run that was killed.
void RemoveStaleTemporaries(const std::filesystem::path& folder);

}  // namespace framechat
