#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

// A file descriptor that closes itself: one owner, moved but never copied.
namespace framechat {

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      const int saved = errno;  // keep the errno a caller is about to report
      ::close(fd_);
      errno = saved;
    }
  }

  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor now (if any) and owns fd instead. Errors of the close are ignored.
  void Reset(int fd = -1) noexcept { Fd old(std::exchange(fd_, fd)); }

  // Closes the descriptor now. Returns 0, or the errno of a failed close (EIO, ENOSPC, EDQUOT
  // or EINTR there mean written bytes may not have reached the file). The descriptor is
  // released either way and never closed twice: on Linux it is gone even after EINTR, and a
  // retry could close a descriptor another thread has been given meanwhile. Closing an empty
  // Fd returns 0.
  int Close() noexcept {
    if (fd_ < 0) return 0;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace framechat
