#include "tests/client/client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "harness/temp_folder.h"

namespace framechat::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The client in a session of its own, so that the only terminal it has is one given it here:
// a one-shot command's password can only come from standard input.
harness::Launch ClientLaunch(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  harness::Launch launch{.argv = {FRAMECHAT_CLIENT_PATH}, .environment = env, .newSession = true};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return launch;
}

// The client's own exit codes are all below 128; ExitStatus tells a signal as 128 and more.
int ExitCode(int status) { return status >= 128 ? -1 : status; }

// Loops because a pipe or terminal may take only part of the bytes. The callers ignore SIGPIPE
// first, so a closed reader shows up here as a failed write and does not kill the test process.
void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child stopped reading; its exit code tells the test
    done += static_cast<std::size_t>(n);
  }
}

// Never negative, because poll takes a negative timeout as waiting forever.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RunResult RunClient(const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& env) {
  const harness::TempFolder streams("framechat-client");
  streams.Write("in", input);
  harness::Launch launch = ClientLaunch(args, env);
  launch.input = streams / "in";
  launch.output = streams / "out";
  launch.errors = streams / "err";
  harness::ChildProcess client(launch);
  const int status = client.Wait(kHangGuard);
  return {ExitCode(status), harness::ReadFile(streams / "out"), harness::ReadFile(streams / "err")};
}

ClientProcess::ClientProcess(const std::vector<std::string>& args, Mode mode,
                             const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  harness::Launch launch = ClientLaunch(args, env);
  Fd childIn, childOut;  // the child's ends, closed here once it has its own
  if (mode == Mode::kTerminal) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
      throw std::system_error(errno, std::generic_category(), "openpty");
    }
    out_.Reset(master);
    childIn.Reset(slave);
    // Another child that kept the terminal open would keep its end from coming.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    launch.inputFd = launch.outputFd = slave;
    launch.controllingTerminal = true;
    // The tester's own terminal and key bindings stay out.
    launch.environment.insert(launch.environment.end(), {"TERM=xterm", "INPUTRC=/dev/null"});
  } else {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    childIn.Reset(in[0]);
    in_.Reset(in[1]);
    out_.Reset(out[0]);
    childOut.Reset(out[1]);
    launch.inputFd = in[0];
    launch.outputFd = out[1];
  }
  child_ = harness::ChildProcess(launch);
}

void ClientProcess::Type(const std::string& text) { WriteAll(in_ ? in_.get() : out_.get(), text); }

bool ClientProcess::ReadSome(std::chrono::milliseconds wait) {
  if (ended_) return false;
  pollfd p{out_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[65536];
  ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ended_ = true;  // on a terminal, EIO once the child has gone
  }
  return !ended_;
}

// Each search starts after the previous match, so the same prompt can be awaited repeatedly: with
// output "a> b> ", a first wait for "> " sets matched_ to 3, a second to 6. A failed wait leaves
// matched_ as it was.
bool ClientProcess::WaitFor(const std::string& text) {
  const auto deadline = Clock::now() + kHangGuard;
  for (;;) {
    auto found = output_.find(text, matched_);
    if (found != std::string::npos) {
      matched_ = found + text.size();
      return true;
    }
    // Checked after the search, so text in the child's last bytes is still found once the stream
    // has ended.
    if (ended_ || MillisecondsLeft(deadline) == 0) return false;
    ReadSome(std::chrono::milliseconds(MillisecondsLeft(deadline)));
  }
}

int ClientProcess::Wait() {
  const auto deadline = Clock::now() + kHangGuard;
  std::optional<int> status;
  while (!(status = child_.Ended())) {
    if (MillisecondsLeft(deadline) == 0) return -1;
    // Keep reading, or a child writing to a full terminal would never get to exit.
    if (!ReadSome(std::chrono::milliseconds(std::min(50, MillisecondsLeft(deadline))))) {
      ::usleep(1000);
    }
  }
  // What the child wrote last is still in the pipe or the terminal.
  for (pollfd p{out_.get(), POLLIN, 0}; !ended_ && ::poll(&p, 1, 0) > 0;) {
    ReadSome(std::chrono::milliseconds(0));
  }
  return ExitCode(*status);
}

}  // namespace framechat::testsupport
