/*
 * Writes one transfer frame to a connection, a header line and then the content in blocks, taken
 * either from an opened file or from bytes in memory. Both senders fix one deadline before the
 * header and pass it to every write of the frame. SendOrDrop wraps a send so that a socket failure
 * on another client's connection becomes a false result instead of an exception.
 */
#include "transport/frame_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "transport/errors.h"
#include "transport/fd.h"
#include "transport/frame_header.h"
#include "transport/limits.h"

namespace framechat {

std::string_view ExtractFileName(std::string_view path) {
  // The result is a view into path and must not outlive that text; a path ending in a separator
  // gives an empty name.
  auto pos = path.find_last_of("/\\:");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

void SendExchangeFile(Connection& connection, const std::filesystem::path& path,
                      std::string_view from, std::string_view to, std::string_view kind,
                      const SendOptions& options) {
  if (path.empty()) return;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int64_t size = -1;
  if (file.get() >= 0) {
    off_t end = ::lseek(file.get(), 0, SEEK_END);
    ::lseek(file.get(), 0, SEEK_SET);
    // The size travels as a signed 32-bit value.
    if (end > INT32_MAX) throw Error(ErrorKind::kOther, "File too large to send: " + path.string());
    size = end;
  }
  auto deadline = Clock::now() + options.deadline;
  connection.Write(BuildHeaderLine(ExtractFileName(path.string()), size, from, to, kind), deadline);
  if (file.get() < 0) return;
  char block[limits::kTransferBlockSize];
  for (;;) {
    if (options.pumpMessages) options.pumpMessages();
    ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) connection.Write(std::string_view(block, static_cast<std::size_t>(n)), deadline);
    // A block that is not full ends the body: 5000 bytes take reads of 4096 and 904, while 8192
    // bytes need a third read that returns 0.
    if (n != static_cast<ssize_t>(sizeof block)) break;
  }
}

void SendFrameBytes(Connection& connection, std::string_view fileName, std::string_view content,
                    std::string_view from, std::string_view to, std::string_view kind,
                    const SendOptions& options) {
  auto deadline = Clock::now() + options.deadline;
  connection.Write(BuildHeaderLine(fileName, static_cast<int64_t>(content.size()), from, to, kind),
                   deadline);
  while (!content.empty()) {
    if (options.pumpMessages) options.pumpMessages();
    auto block = content.substr(0, limits::kTransferBlockSize);
    connection.Write(block, deadline);
    content.remove_prefix(block.size());
  }
}

bool SendOrDrop(Connection& target, const Connection* requester,
                const std::function<void(Connection&)>& send) {
  if (&target == requester) {
    send(target);
    return true;
  }
  // A connection already marked closing has its socket shut down: a send could only fail. Its
  // own thread is ending it; skipping it keeps a shutdown of many connections linear.
  if (target.IsClosing()) return false;
  try {
    send(target);
    return true;
  } catch (const Error& e) {
    // Other kinds, such as a file too large to send, say nothing about the target's socket, so
    // they reach the caller and the target stays open.
    if (e.kind() != ErrorKind::kSocket) throw;
    target.MarkClosing();
    return false;
  }
}

}  // namespace framechat
