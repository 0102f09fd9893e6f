/*
 * Runs the client program as a child process, either in one go with its input given and its output
 * collected, or as a session that a test types into and waits on. Both ways build the arguments
 * and environment before forking, and the child then only rewires its descriptors and executes. In
 * a session, ReadSome alone moves bytes from the child into output_, and both WaitFor and Wait go
 * through it, so text read while waiting for one thing stays available to later searches. Both
 * give up after kHangGuard.
 */
#include "tests/client/client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace framechat::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The client's command line and environment, made before the fork: the child of a process
// with other threads running may not allocate (another thread may hold the allocator's lock,
// as under AddressSanitizer), so it only calls execve.
struct ExecPlan {
  ExecPlan(const std::vector<std::string>& args, bool terminal,
           const std::vector<std::string>& extra) {
    words.push_back(FRAMECHAT_CLIENT_PATH);
    words.insert(words.end(), args.begin(), args.end());
    // Pointers are taken only once words is complete: a growing vector moves its strings and would
    // leave earlier pointers dangling. The same order holds for env and envp below.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      // Inherited values go because fixed ones are appended below; otherwise the name would appear
      // twice in the environment.
      if (terminal && (entry.starts_with("TERM=") || entry.starts_with("INPUTRC="))) continue;
      bool replaced = false;
      for (const std::string& e : extra) {
        // Compares up to and including the equals sign: an extra "LANG=C" drops an inherited
        // "LANG=de" but keeps "LANGUAGE=de". Each extra entry must contain an equals sign, since
        // without one the prefix is empty and matches every inherited variable.
        replaced = replaced || entry.starts_with(e.substr(0, e.find('=') + 1));
      }
      if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    if (terminal) {
      env.emplace_back("TERM=xterm");
      env.emplace_back("INPUTRC=/dev/null");  // the tester's own key bindings stay out
    }
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  [[noreturn]] void Exec() {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // These own the bytes that argv and envp point into, so they must stay unchanged until Exec, and
  // a plan must not be copied.
  std::vector<std::string> words, env;
  std::vector<char*> argv, envp;
};

// A child ended by a signal gives -1, apart from any real exit code; 127 can mean that execve
// failed.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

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
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the client; if it held the write end of its
  // own input, it would never see the end of it. The copies made by dup2 do not carry the flag, so
  // 0, 1 and 2 survive.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  ExecPlan plan(args, /*terminal=*/false, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal: a password can only come from standard input
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    plan.Exec();
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  WriteAll(in[1], input);
  ::close(in[1]);

  RunResult result;
  const auto deadline = Clock::now() + kHangGuard;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the streams that have not ended. Both are served in one loop, so a child filling one
  // pipe is not stuck while the other is being read.
  int open = 2;
  while (open > 0 && MillisecondsLeft(deadline) > 0) {
    if (::poll(fds, 2, MillisecondsLeft(deadline)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN; the read then returns 0 and ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the slot can stay and the indexes still match sinks.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) ::kill(pid, SIGKILL);  // the hang guard passed
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = open > 0 ? -1 : ExitCodeOf(status);
  return result;
}

ClientProcess::ClientProcess(const std::vector<std::string>& args, Mode mode,
                             const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == Mode::kTerminal) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    int master = -1;
    ExecPlan plan(args, /*terminal=*/true, env);
    // forkpty gives the child the new terminal as its controlling one and as its standard streams.
    // The parent gets a single descriptor for both directions, which is why the destructor checks
    // before closing out_.
    pid_ = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid_ == 0) plan.Exec();
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    in_ = out_ = master;
    return;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
  ExecPlan plan(args, /*terminal=*/false, env);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    plan.Exec();
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ClientProcess::~ClientProcess() {
  // Once Wait has collected the child, its process id may belong to another process and must not
  // be signalled.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0 && out_ != in_) ::close(out_);
}

void ClientProcess::Type(const std::string& text) { WriteAll(in_, text); }

// False means the stream has ended. True also covers a timeout or an interrupted read, so callers
// keep their own deadline.
bool ClientProcess::ReadSome(std::chrono::milliseconds wait) {
  if (ended_) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[65536];
  ssize_t n = ::read(out_, buffer, sizeof buffer);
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

// Returns -1 on timeout without killing the child, which is left to the destructor. After a
// successful wait, further calls return the stored code.
int ClientProcess::Wait() {
  const auto deadline = Clock::now() + kHangGuard;
  while (!exited_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitCode_ = ExitCodeOf(status);
      break;
    }
    if (MillisecondsLeft(deadline) == 0) return -1;
    // Keep reading, or a child writing to a full terminal would never get to exit.
    if (!ReadSome(std::chrono::milliseconds(std::min(50, MillisecondsLeft(deadline))))) {
      ::usleep(1000);
    }
  }
  // What the child wrote last is still in the pipe or the terminal.
  for (pollfd p{out_, POLLIN, 0}; !ended_ && ::poll(&p, 1, 0) > 0;) {
    ReadSome(std::chrono::milliseconds(0));
  }
  return exitCode_;
}

}  // namespace framechat::testsupport
