#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "transport/connection.h"

namespace framechat {

struct SendOptions {
  std::chrono::milliseconds deadline{10000};  // over the whole frame
  // Run before each block is read; on the user-interface thread it lets the window breathe.
  std::function<void()> pumpMessages;
};

// Sends the file at path to the connection as one transfer frame: the header (name part of
// path, size, from, to, kind) in one write, then the content in blocks of 4096 bytes, one write
// each. An empty path sends nothing. A file that cannot be opened still sends its header, with a
// size of -1 and no body. Throws Error(kSocket) when the connection breaks or the deadline
// passes; the file is closed first.
// REQUIRES: StateLock held.
void SendExchangeFile(Connection& connection, const std::filesystem::path& path,
                      std::string_view from, std::string_view to, std::string_view kind,
                      const SendOptions& options);

// Sends bytes the caller already holds as the frame of a file of that name: the same bytes on
// the wire as SendExchangeFile of a file with that content. Lets a broadcast send one file to
// many connections without reading it again for each.
// REQUIRES: StateLock held.
void SendFrameBytes(Connection& connection, std::string_view fileName, std::string_view content,
                    std::string_view from, std::string_view to, std::string_view kind,
                    const SendOptions& options);

// The one way to send to a connection other than the one being served: a failure there must
// not end the caller's own connection. Runs send(target); when it throws, marks the target
// closing (its own thread then ends it and runs its disconnect handling) and returns false.
// A target already closing is skipped (false) without a send.
// When target is the requester itself, a failure is the requester's own and passes on.
bool SendOrDrop(Connection& target, const Connection* requester,
                const std::function<void(Connection&)>& send);

// The name part of a path: the text after its last slash, backslash or colon.
std::string_view ExtractFileName(std::string_view path);

}  // namespace framechat
