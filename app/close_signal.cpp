#include "app/close_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace framechat {

namespace {

// The one piece of process-wide state a signal handler can reach.
volatile sig_atomic_t closeWriteFd = -1;

extern "C" void OnCloseSignal(int signal) {
  int saved = errno;
  // The byte says which signal came, for the log.
  char byte = static_cast<char>(signal);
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
  // A hang-up is the daemon's reload (logrotate, systemctl reload): it must neither kill the
  // server nor stop it.
  ::sigaction(SIGHUP, &action, nullptr);
  // Their default kills the process, without its save; nothing here uses them.
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
  // Writes to a vanished peer report EPIPE instead of killing the process, and a write past a
  // file-size limit reports EFBIG, which fails that one frame or save like a full disk.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return closeReadFd;
}

TakenSignals TakeSignals(int readFd) {
  char buffer[64];
  TakenSignals taken;
  for (ssize_t n; (n = ::read(readFd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      const int signal = static_cast<unsigned char>(buffer[i]);
      if (signal == SIGHUP) {
        taken.reload = true;
      } else {
        taken.close = signal;
      }
    }
  }
  return taken;
}

const char* CloseSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace framechat
