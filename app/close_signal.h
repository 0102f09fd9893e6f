#pragma once

// SIGINT and SIGTERM stand for closing the window. The handler only writes a byte to a pipe
// whose read end the user-interface thread watches, which is all a signal handler may safely do.
namespace framechat {

// Installs the handlers once and returns the read end of the pipe (non-blocking). Also ignores
// SIGPIPE and SIGXFSZ for the whole process: their errors are reported by the failing call.
int InstallCloseSignals();

// Drains pending bytes from the pipe; true when there were any.
bool TakeCloseSignals(int readFd);

}  // namespace framechat
