/*
 * Starts programs with fork and exec and follows them until they are reaped. The constructor
 * prepares strings, descriptors and the CPU set in the parent, and BecomeChild then applies them
 * in the child, in an order that matters, before the exec. Afterwards pid_ holds the state: above
 * 0 there is a child to reap, otherwise status_ has the last result. Ended and Kill are where a
 * child is reaped, and Wait and Stop build on them.
 */
#include "harness/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/fd.h"

extern char** environ;

namespace framechat::harness {
namespace {

using Clock = std::chrono::steady_clock;

// An empty path means /dev/null. Mode 0600 matters only when the call creates the file.
Fd OpenOrThrow(const std::filesystem::path& path, int flags) {
  Fd fd(::open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  return fd;
}

// A copy of fd numbered 3 or above: then no stream of the child sits where another must go,
// and each dup2 into 0, 1 or 2 clears close-on-exec.
Fd AboveStandard(int fd) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) throw std::system_error(errno, std::generic_category(), "dup");
  return copy;
}

// This process's environment with the changes applied.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
      const std::string name = c.substr(0, c.find('='));
      // The equals sign must follow the name directly, so a change to HOME replaces HOME=/root but
      // keeps HOMEDIR=/srv. The size test comes first to keep the index in range.
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!changed) env.emplace_back(entry);
  }
  for (const std::string& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// The pointers lead into words, which must outlive them unchanged; execve needs the null at the
// end.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& w : words) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Between fork and exec: system calls only, and any failure ends the child.
[[noreturn]] void BecomeChild(const Launch& launch, pid_t parent, const int streams[3],
                              const cpu_set_t& cpus, const char* folder, char** argv, char** envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent ended before prctl took effect, no death signal would come; a changed parent id
  // reveals that.
  if (::getppid() != parent) ::_exit(126);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  // Ignored signals would stay ignored across the exec, as would blocked ones, hence the empty
  // mask below. The calls for SIGKILL and SIGSTOP fail, which does no harm.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.newSession) ::setsid();
  // Limits are set before the change of user, while a privilege to raise them still holds.
  for (const auto& [resource, value] : launch.limits) {
    rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) {
      ::getrlimit(resource, &limit);
      // With a hard limit of 4096 and 65536 asked for, the first call fails and the soft limit
      // rises to 4096. A failure for a value below the hard limit has another cause and ends the
      // child.
      limit.rlim_cur = limit.rlim_max;
      if (value < limit.rlim_max || ::setrlimit(resource, &limit) != 0) ::_exit(126);
    }
  }
  if (!launch.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(124);
  if (*folder && ::chdir(folder) != 0) ::_exit(125);
  // Only what is named crosses the exec, whoever forgot O_CLOEXEC.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int i = 0; i < 3; ++i) {
    if (::dup2(streams[i], i) < 0) ::_exit(126);
  }
  // Needs setsid and the dup2 loop to have run: only a session leader can take a terminal, and
  // descriptor 0 must already be it.
  if (launch.controllingTerminal && ::ioctl(0, TIOCSCTTY, 0) != 0) ::_exit(126);
  // Must follow close_range, which would set close-on-exec on these again.
  for (int fd : launch.inherit) {
    if (::fcntl(fd, F_SETFD, 0) != 0) ::_exit(126);
  }
  // Our supplementary groups stay behind too, or the other user could still open what they may.
  if (launch.user != static_cast<uid_t>(-1) &&
      (::setgroups(0, nullptr) != 0 || ::setgid(launch.user) != 0 || ::setuid(launch.user) != 0)) {
    ::_exit(126);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const Launch& launch) {
  std::vector<std::string> words = launch.argv;
  std::vector<std::string> env = Environment(launch.environment);
  std::vector<char*> argv = Pointers(words);
  std::vector<char*> envp = Pointers(env);
  const std::string folder = launch.folder.string();
  // A file opened here closes at the end of the statement and only the copy stays open; a
  // descriptor passed in by the caller is left open.
  const Fd input = AboveStandard(launch.inputFd >= 0 ? launch.inputFd
                                                     : OpenOrThrow(launch.input, O_RDONLY).get());
  const Fd output = AboveStandard(
      launch.outputFd >= 0 ? launch.outputFd
                           : OpenOrThrow(launch.output, O_WRONLY | O_CREAT | O_TRUNC).get());
  const Fd errors =
      launch.errors.empty()
          ? Fd()
          : AboveStandard(OpenOrThrow(launch.errors, O_WRONLY | O_CREAT | O_TRUNC).get());
  // Without an errors file both streams share one open file and its offset, so neither overwrites
  // the other.
  const int streams[3] = {input.get(), output.get(), errors ? errors.get() : output.get()};
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : launch.cpus) CPU_SET(cpu, &cpus);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0)
    BecomeChild(launch, parent, streams, cpus, folder.c_str(), argv.data(), envp.data());
  pid_ = pid;
}

std::optional<int> ChildProcess::Ended() {
  if (pid_ <= 0) return status_;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) return std::nullopt;
  // Once reaped, the number may go to another process, so it is forgotten here and no later signal
  // can reach a stranger.
  pid_ = -1;
  return status_ = ExitStatus(raw);
}

int ChildProcess::Wait(std::chrono::milliseconds guard) {
  const auto deadline = Clock::now() + guard;
  for (;;) {
    // Checked before the deadline, so even a guard of 0 notices a child that has already ended.
    if (auto status = Ended()) return *status;
    if (Clock::now() >= deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildProcess::Stopped ChildProcess::Stop(std::chrono::milliseconds grace) {
  Stopped stopped;
  const auto start = Clock::now();
  if (running()) ::kill(pid_, SIGTERM);
  const int status = Wait(grace);
  // ExitStatus is never negative, so -1 can only mean that Wait gave up or that there was no
  // child. After a kill, status_ holds 137, which is 128 + 9.
  stopped.exited = status != -1;
  stopped.status = stopped.exited ? status : status_;
  stopped.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return stopped;
}

void ChildProcess::Kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // Blocks until the killed child is reaped; a signal that interrupts the wait only restarts it.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = ExitStatus(raw);
}

void ChildProcess::Signal(int signal) const {
  if (running()) ::kill(pid_, signal);
}

int ExitStatus(int waitStatus) {
  // A child ended by SIGTERM gives 128 + 15 = 143, the same as one that exits with code 143
  // itself.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::filesystem::path FindExecutable(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Debian puts daemons in /usr/sbin, which a user's PATH may leave out.
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const auto candidate = std::filesystem::path(folder) / name;
    // Empty entries, such as the one an unset PATH leaves in front, are skipped rather than taken
    // as the current folder.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace framechat::harness
