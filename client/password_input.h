#pragma once

#include <termios.h>

#include <string>

// Reading a password: without echo from the terminal, or as one line of standard input. The
// password goes nowhere else: not to the screen, the history or a log.
namespace framechat {

// Turns the echo of a terminal off (line editing and Ctrl-C stay) and back on when destroyed.
// Does nothing when fd is no terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

// One line from fd, read a byte at a time so that nothing after it is taken; the line end
// (LF, or CR LF) is dropped. Throws Error(kPasswordInput) when fd ends before any byte or
// cannot be read.
std::string ReadPasswordLine(int fd);

// Asks on the controlling terminal with prompt and reads the answer without echo. Throws
// Error(kPasswordInput) when there is no terminal.
std::string AskPasswordOnTerminal(const std::string& prompt);

// Overwrites the bytes of a password that is no longer needed.
void WipePassword(std::string& password);

}  // namespace framechat
