/*
 * Collects a password one byte at a time, from standard input or from /dev/tty. On the terminal,
 * an EchoOff spans both the prompt and the read, so its destructor puts the saved settings back on
 * a return and on a throw alike. The caller owns the returned string and passes it to WipePassword
 * once it is sent.
 */
#include "client/password_input.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "base/fd.h"

namespace framechat {

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON | ISIG;
  // Set only after the change took effect, so the destructor does not write back a saved_ that was
  // never filled.
  active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

std::string ReadPasswordLine(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied first, because building the message may change errno.
      const int err = errno;
      throw Error(ErrorKind::kPasswordInput,
                  std::string("cannot read the password: ") + strerror(err), err);
    }
    if (n == 0) break;
    // A bare Enter is an answer: it sets any and returns an empty string, while input that ends
    // before any byte throws.
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) throw Error(ErrorKind::kPasswordInput, "no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string AskPasswordOnTerminal(const std::string& prompt) {
  Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) {
    throw Error(ErrorKind::kPasswordInput,
                "no terminal to ask for the password: use --password-stdin");
  }
  std::string answer;
  {
    EchoOff quiet(tty.get());
    // A prompt that cannot be written does not stop the answer from being read.
    [[maybe_unused]] ssize_t ignored = ::write(tty.get(), prompt.data(), prompt.size());
    answer = ReadPasswordLine(tty.get());
  }
  // The user's Enter was not echoed.
  [[maybe_unused]] ssize_t ignored = ::write(tty.get(), "\n", 1);
  return answer;
}

void WipePassword(std::string& password) {
  explicit_bzero(password.data(), password.size());
  password.clear();
}

}  // namespace framechat
