#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/client_limits.h"

// The terminal client's command line. Without a command it runs interactively; with one it
// does that one thing and exits with one of the codes below.
namespace framechat {

enum ExitCode : int {
  kExitOk = 0,
  kExitRefused = 1,     // the server said no: name taken, wrong name or password, chat not taken
  kExitUsage = 2,       // the command line is wrong
  kExitConnection = 3,  // no connection, the connection ended, or the server sent no frame
  kExitTimeout = 4,     // the server did not answer within --timeout
  kExitLocalFile = 5,   // the file to send cannot be read, is too large or has a refused name
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClientOptions {
  std::string host = client_limits::kDefaultHost;
  uint16_t port = client_limits::kDefaultPort;
  // Empty for the interactive client; otherwise register, login, who, say, msg, self, send,
  // ping, listen, help or version.
  std::string command;
  std::vector<std::string> args;  // the command's own arguments, options taken out
  std::string as;              // --as: log in as this account first (who, send and ping ignore it)
  bool passwordStdin = false;  // the password is the first line of standard input
  std::string to;              // say --to: the recipient; empty for everyone
  long count = -1;             // listen --count: stop after this many frames
  std::chrono::seconds timeout = client_limits::kDefaultReplyTimeout;
  bool timeoutGiven = false;
  bool tls = false;        // --tls, or --ca
  std::string caFile;      // --ca: trust this authority (or certificate) only
  bool acceptNew = false;  // --accept-new: accept a new server's certificate without asking
};

// Reads the arguments after the program's name. Options may stand before or after the
// command; "--" ends them. Throws UsageError saying what is wrong.
ClientOptions ParseCommandLine(const std::vector<std::string>& args);

// The account whose password a command needs: register's or login's NAME, or --as for the
// commands that log in with it. Empty when it needs none.
std::string AccountNeedingPassword(const ClientOptions& options);

// The text of --help.
std::string UsageText();
// The text of --version: "framechat" and the project's version.
std::string VersionText();

}  // namespace framechat
