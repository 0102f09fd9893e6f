/*
 * Starts the harness server with the write end of a pipe and learns its port from the digits that
 * come back. Reading goes on until the pipe ends, fails or the guard runs out, and only then is
 * the text parsed. One deadline covers both the reading and the final wait for a server that gave
 * no port.
 */
#include "harness/server_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/fd.h"

#ifndef FRAMECHAT_HARNESS_SERVER
#error "FRAMECHAT_HARNESS_SERVER must name the harness server executable"
#endif

namespace framechat::harness {

ServerChild StartHarnessServer(Launch launch, std::chrono::milliseconds guard) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  const Fd readEnd(ready[0]);
  Fd writeEnd(ready[1]);
  launch.argv.insert(launch.argv.begin(),
                     {FRAMECHAT_HARNESS_SERVER, "--ready-fd", std::to_string(writeEnd.get())});
  // The pipe is close-on-exec, so the write end has to be listed for the child to keep it.
  launch.inherit.push_back(writeEnd.get());
  ServerChild server{ChildProcess(launch)};
  // While the parent held its own copy, the pipe would never report its end, and a server that
  // died would go unnoticed until the guard.
  writeEnd.Reset();

  // The port arrives once start-up has finished; the end of the pipe without it means no server.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{readEnd.get(), POLLIN, 0};
    if (left.count() <= 0) break;
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[16];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // Digits only, five at most, keeps stoi from throwing. "8080" passes; "8080" followed by a
  // newline leaves port 0.
  if (!text.empty() && text.size() <= 5 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    server.port = static_cast<uint16_t>(std::stoi(text));
  }
  // A server that gave up is on its way out: its own status, unless the guard has passed.
  if (server.port == 0) {
    // Clamped so the wait is never negative: with a guard of 5 s and a server that gives up after
    // 2 s, about 3 s are passed.
    server.process.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  }
  return server;
}

}  // namespace framechat::harness
