#pragma once

// SIGINT and SIGTERM stand for closing the window; SIGHUP asks for a reload (the log reopened),
// as daemons do. SIGUSR1 and SIGUSR2 are ignored. The handler only writes a byte to a pipe
// whose read end the user-interface thread watches, which is all a signal handler may safely do.
namespace framechat {

// Installs the handlers once and returns the read end of the pipe (non-blocking). Also ignores
// SIGPIPE and SIGXFSZ for the whole process: their errors are reported by the failing call.
int InstallCloseSignals();

struct TakenSignals {
  int close = 0;        // the last close signal that came (SIGINT, SIGTERM), 0 when none
  bool reload = false;  // a SIGHUP came
};

// Drains pending bytes from the pipe.
TakenSignals TakeSignals(int readFd);

// "SIGHUP" for SIGHUP, and so on for the signals above.
const char* CloseSignalName(int signal);

}  // namespace framechat
