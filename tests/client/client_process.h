#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// The real terminal client as a child process, for end-to-end tests: one-shot commands with
// pipes, long-running ones in the background, the interactive client on a pseudo-terminal.
// Every wait has a generous limit that only guards against a hang.
namespace framechat::testsupport {

inline constexpr std::chrono::seconds kHangGuard{20};

struct RunResult {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// Runs the client with args, standard input fed from input, and waits for it to end. env
// adds or replaces variables of the environment ("NAME=value").
RunResult RunClient(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& env = {});

// A client that keeps running while the test goes on, its output collected as it comes.
class ClientProcess {
 public:
  enum class Mode { kPipes, kTerminal };

  ClientProcess(const std::vector<std::string>& args, Mode mode,
                const std::vector<std::string>& env = {});
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // Writes keys (terminal) or bytes of standard input (pipes).
  void Type(const std::string& text);
  // Waits until text appears in the output after what earlier waits matched; true when it did.
  // On a terminal the output is what the screen was sent, escape sequences included.
  bool WaitFor(const std::string& text);
  // Everything the client has written so far (standard output and, on a terminal, all of it).
  const std::string& output() const { return output_; }
  // Waits for the exit and returns the exit code (-1 when killed or still running at the guard).
  int Wait();

 private:
  // Reads what is there, waiting up to the time given; false once the output has ended.
  bool ReadSome(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_ = -1;   // the terminal's master, or the pipe to standard input
  int out_ = -1;  // the terminal's master again, or the pipe from standard output
  bool ended_ = false;
  std::string output_;
  std::size_t matched_ = 0;
  int exitCode_ = -1;
  bool exited_ = false;
};

}  // namespace framechat::testsupport
