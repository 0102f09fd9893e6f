#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "client/command_line.h"
#include "client/frame_client.h"
#include "client/interactive_shell.h"
#include "client/one_shot.h"
#include "client/screen_text.h"
#include "transport/errors.h"

int main(int argc, char** argv) {
  using namespace framechat;
  // readline reads multibyte input by the locale; the client's own texts are UTF-8 throughout.
  std::setlocale(LC_ALL, "");
  ClientOptions options;
  try {
    options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "framechat: %s\n%s", e.what(), UsageText().c_str());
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

  const std::string address = HostAndPort(options.host, options.port);
  try {
    InteractiveShell shell(FrameClient::Connect(options.host, options.port), address);
    return shell.Run();
  } catch (const Error& e) {
    std::fprintf(stderr, "framechat: %s\n", ShowConnectionError(e).c_str());
    return kExitConnection;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "framechat: %s\n", SafeText(e.what()).c_str());
    return kExitConnection;
  }
}
