#include "app/close_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace framechat {

namespace {

// The one piece of process-wide state a signal handler can reach.
volatile sig_atomic_t closeWriteFd = -1;

extern "C" void OnCloseSignal(int) {
  int saved = errno;
  char byte = 1;
  if (closeWriteFd >= 0) (void)!::write(closeWriteFd, &byte, 1);
  errno = saved;
}

int closeReadFd = -1;

}  // namespace

int InstallCloseSignals() {
  if (closeReadFd >= 0) return closeReadFd;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  closeReadFd = fds[0];
  closeWriteFd = fds[1];
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Writes to a vanished peer report EPIPE instead of killing the process, and a write past a
  // file-size limit reports EFBIG, which fails that one frame or save like a full disk.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return closeReadFd;
}

bool TakeCloseSignals(int readFd) {
  char buffer[64];
  bool any = false;
  while (::read(readFd, buffer, sizeof buffer) > 0) any = true;
  return any;
}

}  // namespace framechat
