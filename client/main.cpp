#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "base/errors.h"
#include "client/command_line.h"
#include "client/connect_as_told.h"
#include "client/exit_code.h"
#include "client/frame_client.h"
#include "client/interactive_shell.h"
#include "client/one_shot.h"
#include "client/screen_text.h"

int main(int argc, char** argv) {
  using namespace framechat;
  // readline reads multibyte input by the locale; the client's own texts are UTF-8 throughout.
  std::setlocale(LC_ALL, "");
  // A TLS write to a server that has gone would raise SIGPIPE; the write's error says it.
  ::signal(SIGPIPE, SIG_IGN);
  ClientOptions options;
  try {
    options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "framechat: %s (try framechat --help)\n", e.what());
    return kExitUsage;
  }
  if (options.command == "help") {
    std::fputs(UsageText().c_str(), stdout);
    return kExitOk;
  }
  if (options.command == "version") {
    std::fputs(VersionText().c_str(), stdout);
    return kExitOk;
  }
  if (!options.command.empty()) return RunOneShot(options, stdout, stderr);

  // The first contact with a TLS server asks the user about a certificate no authority vouches
  // for, when there is a user at a terminal to ask.
  const bool canAsk = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  const NewServerPolicy policy = options.acceptNew ? NewServerPolicy::kAccept
                                 : canAsk          ? NewServerPolicy::kAsk
                                                   : NewServerPolicy::kRefuse;
  auto ask = [](const std::string& question) {
    std::fputs((SafeLines(question) + " ").c_str(), stdout);
    std::fflush(stdout);
    char answer[64] = "";
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    const std::string word(answer);
    return word == "yes\n" || word == "y\n" || word == "yes\r\n";
  };
  try {
    InteractiveShell shell(options, ConnectAsTold(options, options.timeout, policy, ask));
    return shell.Run();
  } catch (const std::exception& e) {
    return ReportFailure(e, stderr);
  }
}
