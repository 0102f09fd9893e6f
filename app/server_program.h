#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/server_command_line.h"

// What every program that runs the server does before it serves: framechat-server itself, and
// the programs that run it for the benchmarks and the fault tests with an option or two of
// their own. Each reads the same command line into the same configuration.
namespace framechat {

// A server program's command line, settled before anything is bound or written.
struct ServerLaunch {
  ServerOptions options;
  ServerConfig config;
  // The values of the program's own options, by name ("--ready-fd").
  std::map<std::string, std::string> own;
  // Set when the program ends at once, with this status: 0 after --help or --version, 2 after a
  // wrong command line.
  std::optional<int> exitStatus;
};

// Reads args, the words after the program's name, as framechat-server reads its own: --help
// and --version are printed to standard output, a wrong command line is said in one line
// "program: why" on standard error. ownOptions name options of this program alone, each with
// a value ("--name VALUE" or "--name=VALUE"), which are taken out before the rest is read.
// Without --folder the program folder is the executable's, the working folder the current one.
ServerLaunch ReadServerCommandLine(const std::string& program, std::vector<std::string> args,
                                   const std::vector<std::string>& ownOptions = {});

// Opens the event log the options ask for, stopping short of the space the accounts need for
// their saves, then tells of a TLS listener left off, in the log and on standard error. False
// when the log cannot be opened, said on standard error as "program: --log: why"; the program
// then ends with 2.
bool OpenServerLog(const std::string& program, const ServerLaunch& launch);

}  // namespace framechat
