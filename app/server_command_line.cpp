#include "app/server_command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/errors.h"

namespace framechat {

namespace {

bool IsNumericAddress(const std::string& text) {
  in6_addr any{};
  return ::inet_pton(AF_INET, text.c_str(), &any) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

uint16_t ParsePort(const std::string& text) {
  unsigned long value = 0;
  bool digits = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) value = std::stoul(text);
  if (!digits || value > 65535) {
    throw ServerUsageError("--port wants a number from 0 to 65535, not \"" + text + "\"");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

ServerOptions ParseServerCommandLine(const std::vector<std::string>& args) {
  ServerOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--version") {
      o.version = true;
      return o;
    }
    std::string name = a;
    std::optional<std::string> value;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "--log") {
      // The file is optional: a following word that is no option names it.
      if (!value && i + 1 < args.size() && !args[i + 1].starts_with("-")) value = args[++i];
      if (value && value->empty()) throw ServerUsageError("--log= wants a file name");
      o.log = true;
      o.logFile = value.value_or("");
      continue;
    }
    if (name != "--port" && name != "--listen" && name != "--folder" && name != "--control" &&
        name != "--metrics") {
      if (a.starts_with("-")) throw ServerUsageError("unknown option " + name);
      throw ServerUsageError("unexpected argument \"" + a + "\"");
    }
    if (!value) {
      if (i + 1 >= args.size()) throw ServerUsageError(name + " wants a value");
      value = args[++i];
    }
    if (name == "--port") {
      o.port = ParsePort(*value);
    } else if (name == "--listen") {
      if (!IsNumericAddress(*value)) {
        throw ServerUsageError("--listen wants a numeric IPv4 or IPv6 address, not \"" + *value +
                               "\"");
      }
      o.address = *value;
    } else if (name == "--control") {
      if (value->empty()) throw ServerUsageError("--control wants the path of a socket");
      o.control = *value;
    } else if (name == "--metrics") {
      // ADDRESS:PORT, an IPv6 address in brackets.
      const std::size_t colon = value->rfind(':');
      std::string address = colon == std::string::npos ? "" : value->substr(0, colon);
      if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
      }
      if (colon == std::string::npos || !IsNumericAddress(address)) {
        throw ServerUsageError("--metrics wants ADDRESS:PORT with a numeric address, such as "
                               "127.0.0.1:9466, not \"" + *value + "\"");
      }
      try {
        o.metricsPort = ParsePort(value->substr(colon + 1));
      } catch (const ServerUsageError&) {
        throw ServerUsageError("--metrics wants a port from 0 to 65535 after the colon, not \"" +
                               *value + "\"");
      }
      o.metricsAddress = address;
    } else {
      if (value->empty()) throw ServerUsageError("--folder wants a folder");
      o.folder = *value;
    }
  }
  return o;
}

ServerConfig ConfigFor(const ServerOptions& options, const std::filesystem::path& executable,
                       const std::filesystem::path& workingFolder) {
  ServerConfig config;
  config.address = options.address;
  config.port = options.port;
  config.executableName = executable.filename().string();
  config.metricsAddress = options.metricsAddress;
  config.metricsPort = options.metricsPort;
  // The control socket lives beside the accounts file unless told otherwise.
  auto controlIn = [&](const std::filesystem::path& folder) {
    config.controlSocket = options.control ? std::filesystem::path(FullPath(workingFolder / *options.control))
                                           : folder / "framechat.sock";
  };
  if (!options.folder) {
    config.programFolder = executable.parent_path();
    config.workingFolder = workingFolder;
    controlIn(workingFolder);
    return config;
  }
  std::filesystem::path folder = FullPath(workingFolder / *options.folder);
  if (!folder.has_filename()) folder = folder.parent_path();  // "data/" names "data"
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    throw ServerUsageError("--folder " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw ServerUsageError("--folder " + folder.string() + ": not a folder");
  // The server stores, replaces and deletes files there.
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    throw ServerUsageError("--folder " + folder.string() + ": " + std::strerror(errno));
  }
  config.programFolder = folder;
  config.workingFolder = folder;
  controlIn(folder);
  return config;
}

std::string ServerUsageText() {
  return R"(usage: framechat-server [OPTION]...
Serves framechat clients over TCP. Closing the window, SIGINT or SIGTERM saves the accounts
and stops; SIGHUP (or framechatctl reload) reopens the log file and goes on serving.

  --port N          listen on port N (default 17766; 0 lets the system choose)
  --listen ADDRESS  listen on this numeric address (default 0.0.0.0, every IPv4
                    interface; :: is every IPv6 and IPv4 interface)
  --folder DIR      keep everything in DIR: uploads, the accounts zh.txt, the notice
                    xt.txt and the control socket (default: uploads beside the
                    executable, the rest in the current folder)
  --log [FILE]      log one line per event, with its UTC time, to FILE (appended)
                    or to standard error
  --control PATH    the control socket for framechatctl (default: framechat.sock in
                    the folder of zh.txt); owner-only, for this user and root
  --metrics ADDRESS:PORT
                    serve /metrics in the Prometheus text format there (default: off;
                    127.0.0.1:9466 keeps it on this machine)
  --help            show this and exit
  --version         show the version and exit

Without a display, or built without Qt, the server runs headless. Exit status: 0 after a
close, 1 when the port cannot be bound, 2 for a wrong command line.
)";
}

std::string ServerVersionText() { return std::string("framechat-server ") + FRAMECHAT_VERSION + "\n"; }

}  // namespace framechat
