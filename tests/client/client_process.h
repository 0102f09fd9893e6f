#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/fd.h"
#include "harness/child_process.h"

// The real terminal client as a child process, for end-to-end tests: one-shot commands with
// their streams in files, long-running ones in the background, the interactive client on a
// pseudo-terminal. Every wait has a generous limit that only guards against a hang.
namespace framechat::testsupport {

inline constexpr std::chrono::seconds kHangGuard{20};

struct RunResult {
  int exitCode = -1;  // -1: did not exit normally (a signal or the hang guard ended it)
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

  Fd in_;   // the pipe to standard input; empty on a terminal, whose master takes the keys
  Fd out_;  // the terminal's master, or the pipe from standard output
  bool ended_ = false;
  std::string output_;
  std::size_t matched_ = 0;
  harness::ChildProcess child_;  // last, so that it is killed before its streams close
};

}  // namespace framechat::testsupport
