#pragma once

// SIGINT, SIGTERM and SIGHUP stand for closing the window. The handler only writes a byte to a pipe
// whose read end the user-interface thread watches, which is all a signal handler may safely do.
namespace framechat {

// Installs the handlers once and returns the read end of the pipe (non-blocking). Also ignores
// SIGPIPE and SIGXFSZ for the whole process: their errors are reported by the failing call.
int InstallCloseSignals();

// Drains pending bytes from the pipe: the number of the last signal that came, 0 when none.
int TakeCloseSignals(int readFd);

// "SIGHUP" for SIGHUP, and so on for the close signals.
const char* CloseSignalName(int signal);

}  // namespace framechat
