#include "tests/faults/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/fd.h"
#include "transport/frame_header.h"
#include "transport/frame_parser.h"

namespace framechat::faults {

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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
  log_ = logFolder_ / "server.log";
  Fd log(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  int ready[2];
  if (!log || ::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot prepare the server's log or pipe: " << std::strerror(errno);
    return;
  }
  Fd readEnd(ready[0]);
  Fd writeEnd(ready[1]);
  // Everything the child needs is prepared before fork: between fork and exec it may only make
  // system calls.
  // framechat-server's own options, as an operator gives them, with the log in the folder.
  const std::string folderText = folder.string();
  std::vector<std::string> args = {FRAMECHAT_FAULT_SERVER,
                                   "--ready-fd",
                                   std::to_string(writeEnd.get()),
                                   "--folder",
                                   folderText,
                                   "--listen",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--log",
                                   (folder / "events.log").string()};
  if (limits.floodRate) {
    args.push_back("--flood-rate");
    args.push_back(std::to_string(*limits.floodRate));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    ::dup2(log.get(), STDOUT_FILENO);
    ::dup2(log.get(), STDERR_FILENO);
    ::fcntl(writeEnd.get(), F_SETFD, 0);  // the one descriptor the server inherits on purpose
    if (limits.fileSize) {
      // SIGXFSZ keeps its default action (the end of the process): the server must ignore it.
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      ::sigaction(SIGXFSZ, &fallback, nullptr);
      rlimit r{*limits.fileSize, *limits.fileSize};
      if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(126);
    }
    if (limits.openFiles) {
      rlimit r{*limits.openFiles, *limits.openFiles};
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(126);
    }
    if (::chdir(folderText.c_str()) != 0) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  writeEnd.Reset();

  // The port arrives once start-up has finished; end of file without it means no server.
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{readEnd.get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    char buffer[16];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || errno != EINTR) break;
  }
  if (!text.empty()) port_ = static_cast<uint16_t>(std::stoi(text));
  if (port_ == 0) {
    Kill();
    ADD_FAILURE() << "the server did not start; its log:\n" << Log();
  }
}

std::string ServerProcess::HowEnded() {
  if (!running()) return ended_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return "";
  pid_ = -1;
  ended_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exited with status " + std::to_string(WEXITSTATUS(status));
  return ended_;
}

ServerProcess::~ServerProcess() {
  if (running()) Kill();
}

void ServerProcess::Kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::chrono::duration<double> ServerProcess::CpuTime() const {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid_) + "/stat");
  // Fields after the command name, which is in parentheses and may hold blanks: state is
  // field 3, utime field 14 and stime field 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int number = 3; rest >> field && number <= 15; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return std::chrono::duration<double>(static_cast<double>(utime + stime) /
                                       static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::size_t ServerProcess::OpenDescriptors() const {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

std::string ServerProcess::Log() const { return ReadWhole(log_); }

FrameClient ServerProcess::Connect() const { return FrameClient::Connect("127.0.0.1", port_); }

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

bool HeartbeatOnNewConnection(uint16_t port, std::chrono::milliseconds guard) {
  const auto deadline = Clock::now() + guard;
  const auto left = [&] {
    return static_cast<int>(std::max<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
  };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, left()) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) return false;

  const std::string text = "new connection";
  const std::string frameBytes = HeartbeatFrame(text);
  std::string_view out = frameBytes;
  while (!out.empty()) {
    pollfd w{fd.get(), POLLOUT, 0};
    if (::poll(&w, 1, left()) != 1) return false;
    const ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) out.remove_prefix(static_cast<std::size_t>(n));
  }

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
