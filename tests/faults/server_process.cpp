/*
 * Runs a framechat server as a child process for the fault tests and talks to it as a client
 * would. The constructor turns the optional limits into command-line options and resource limits,
 * starts the child and keeps its process and port, which the later calls depend on. The heartbeat
 * helpers send one line of text and accept only a reply that carries the same text back, so a
 * positive answer shows that the server still handles frames.
 */
#include "tests/faults/server_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/fd.h"
#include "harness/loopback.h"
#include "harness/server_child.h"
#include "harness/temp_folder.h"
#include "transport/frame_header.h"
#include "transport/frame_parser.h"

namespace framechat::faults {

namespace {

using Clock = std::chrono::steady_clock;

// The frame of a heartbeat whose only line is text.
std::string HeartbeatFrame(const std::string& text) {
  const std::string body = EncodeExchangeFile({text});
  return BuildFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"},
                    body);
}

bool IsHeartbeatReply(const Frame& frame, const std::string& text) {
  return frame.header.kind == "name" && frame.header.fileName == "xintiaos.txt" &&
         IsValidUtf8(frame.body) && frame.lines() == Lines{text, "与服务器连接成功！"};
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& folder, ServerLimits limits) {
  // framechat-server's own options, as an operator gives them, with the log in the folder.
  harness::Launch launch{.argv = {"--folder", folder.string(), "--listen", "127.0.0.1", "--port",
                                  "0", "--log", (folder / "events.log").string()},
                         .folder = folder,
                         .output = logFolder_ / "server.log"};
  // This tests for presence, not value: a rate of 0 is passed on as "--flood-rate 0", while an
  // unset one leaves the option out.
  if (limits.floodRate) {
    launch.argv.push_back("--flood-rate");
    launch.argv.push_back(std::to_string(*limits.floodRate));
  }
  // SIGXFSZ has its default action, the end of the process: the server must ignore it.
  if (limits.fileSize) launch.limits.emplace_back(RLIMIT_FSIZE, *limits.fileSize);
  if (limits.openFiles) launch.limits.emplace_back(RLIMIT_NOFILE, *limits.openFiles);
  harness::ServerChild started = harness::StartHarnessServer(launch, std::chrono::seconds(30));
  child_ = std::move(started.process);
  port_ = started.port;
  // ADD_FAILURE records the failure without leaving the constructor, so the object exists with
  // port 0 and a test has to check before it connects.
  if (port_ == 0) ADD_FAILURE() << "the server did not start; its log:\n" << Log();
}

// Empty while the child still runs, so callers can poll it. A status above 128 is read as 128 plus
// the signal number: 137 gives "killed by signal 9", while 0 gives "exited with status 0".
std::string ServerProcess::HowEnded() {
  const std::optional<int> status = child_.Ended();
  if (!status) return "";
  return *status > 128 ? "killed by signal " + std::to_string(*status - 128)
                       : "exited with status " + std::to_string(*status);
}

std::string ServerProcess::Log() const { return harness::ReadFile(logFolder_ / "server.log"); }

FrameClient ServerProcess::Connect() const { return FrameClient::Connect("127.0.0.1", port_); }

// Skips "namelist.txt" frames, which can arrive ahead of the awaited reply. All receives share one
// deadline, so skipped frames don't extend the guard, and the count of 1000 bounds the loop as
// well. Errors thrown by the client pass through to the caller.
std::optional<Frame> ReceiveReply(FrameClient& client, std::chrono::milliseconds guard) {
  const auto deadline = Clock::now() + guard;
  for (int i = 0; i < 1000; ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto frame = client.Receive(std::max(left, std::chrono::milliseconds(0)));
    if (!frame || frame->header.fileName != "namelist.txt") return frame;
  }
  return std::nullopt;
}

bool HeartbeatAnswered(FrameClient& client, const std::string& text) {
  try {
    client.SendRaw(HeartbeatFrame(text));
    auto frame = ReceiveReply(client, std::chrono::seconds(10));
    return frame && IsHeartbeatReply(*frame, text);
  } catch (const Error&) {
    return false;
  }
}

// Connect, send and receive by hand, with each poll given only what is left of the guard. Unlike
// ReceiveReply it skips nothing: the first complete frame decides the result.
bool HeartbeatOnNewConnection(uint16_t port, std::chrono::milliseconds guard) {
  const auto deadline = Clock::now() + guard;
  const auto left = [&] {
    return static_cast<int>(std::max<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
  };
  const Fd fd = harness::RawConnect(port, {.block = false});
  pollfd p{fd.get(), POLLOUT, 0};
  // A non-blocking connect reports its end as writability, whether it succeeded or failed;
  // SO_ERROR below tells which.
  if (!fd || ::poll(&p, 1, left()) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  // A heartbeat fits at once into the empty send buffer of a new connection.
  const std::string text = "new connection";
  if (error != 0 || !harness::SendAll(fd.get(), HeartbeatFrame(text))) return false;

  FrameParser parser;
  Frame frame;
  for (;;) {
    pollfd r{fd.get(), POLLIN, 0};
    if (::poll(&r, 1, left()) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    std::string_view in(buffer, static_cast<std::size_t>(n));
    // One read may hold only part of a frame, so the parser and the collected body live across
    // reads, and each step drops the bytes it consumed. The body piece is appended before the
    // state is checked, or the last piece would be missing from the comparison.
    while (!in.empty()) {
      const auto step = parser.Feed(in);
      frame.body.append(step.body);
      in.remove_prefix(step.consumed);
      if (parser.state() == FrameParser::State::kBad) return false;
      if (parser.state() == FrameParser::State::kComplete) {
        frame.fields = parser.fields();
        frame.header = parser.header();
        return IsHeartbeatReply(frame, text);
      }
    }
  }
}

std::size_t TemporaryFiles(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".framechat-tmp-")) ++count;
  }
  return count;
}

}  // namespace framechat::faults
