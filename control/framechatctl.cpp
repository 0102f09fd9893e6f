// framechatctl: the operator's command for a running framechat-server, over its control socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "client/password_input.h"
#include "control/control_protocol.h"
#include "transport/texts.h"

namespace {

using namespace framechat;

// Exit statuses a script can test.
constexpr int kExitOk = 0;
constexpr int kExitNotRunning = 1;  // nothing answers on the socket
constexpr int kExitUsage = 2;       // a wrong command line
constexpr int kExitRefused = 3;     // the server said no: nothing changed
constexpr int kExitFailed = 4;      // the server could not do it (a save failed): nothing changed
constexpr int kExitNotAllowed = 5;  // not this user's server: the socket or the server refused

// A reply may take a while (a password hash, a save on a slow disk), never this long.
constexpr int kReplyTimeoutMs = 120000;

// Tried first when neither --control nor --folder is given; the help text below names the same
// path and must change with it.
constexpr const char* kRunDirectorySocket = "/run/framechat/framechat.sock";

const char* kUsage = R"(usage: framechatctl [--control PATH | --folder DIR] [--json] COMMAND [ARGUMENT]...
Talks to a running framechat-server over its control socket.

Commands:
  status                  version, uptime, listeners, connections, traffic, closes
  who                     every connection: address, login, since, bytes in/out, queued
  accounts                every account: index, name, last address, online
  adduser NAME            adds an account; the password is asked for without echo
  passwd NAME             sets the password of NAME
  deluser NAME            removes NAME and ends its sessions' login
  kick ADDRESS:PORT|NAME  closes that connection, or those logged in as NAME
  notice [TEXT]           sends TEXT (or xt.txt) to every connection now
  reload                  reopens the log file, as SIGHUP does

Options:
  --control PATH     the server's socket (default: /run/framechat/framechat.sock when it
                     exists, else framechat.sock in the current folder)
  --folder DIR       the socket framechat.sock of the server whose folder is DIR
  --json             print the reply as one JSON object
  --password-stdin   read the password of adduser and passwd as one line of standard input
  --help, --version

Exit status: 0 done, 1 no server is running there, 2 wrong command line, 3 refused by the
server (nothing changed), 4 failed in the server (nothing changed), 5 not permitted.
)";

// Returns the exit status as well as printing, so that a caller can end with return Usage(...).
int Usage(const std::string& why) {
  std::fprintf(stderr, "framechatctl: %s (framechatctl --help tells more)\n", why.c_str());
  return kExitUsage;
}

// Tests only that the file exists, not that a server answers on it. The fallback is a relative
// name, so it depends on the folder the command is run in.
std::string DefaultSocket() {
  struct stat st {};
  if (::stat(kRunDirectorySocket, &st) == 0) return kRunDirectorySocket;
  return texts::kControlSocketFile;
}

// Works in four steps: parse the command line, obtain a password if the command needs one, send
// the request, then read until the server closes. The password comes before the connection,
// because the server drops a peer that has not sent its line within ten seconds and typing may
// take longer.
int Run(const std::vector<std::string>& args) {
  control::Request request;
  std::string socketPath;
  bool passwordStdin = false;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options count only before the command: in "who --json" the second word becomes an argument,
    // and the count check below then refuses it.
    if (!words.empty()) {
      words.push_back(a);  // after the command, everything is its arguments
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--version") {
      std::printf("framechatctl %s\n", FRAMECHAT_VERSION);
      return kExitOk;
    } else if (a == "--json") {
      request.json = true;
    } else if (a == "--password-stdin") {
      passwordStdin = true;
    } else if (a == "--control" || a == "--folder") {
      // An empty value is refused here because an empty socketPath later means that none was given
      // and would select the default.
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage(a + " wants a value");
      // The ++i steps over the value, so the loop does not read it as a command. When both options
      // are given, the last one wins.
      socketPath = a == "--control" ? args[++i] : args[++i] + "/" + texts::kControlSocketFile;
    } else if (a.starts_with("-")) {
      return Usage("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return Usage("which command?");
  request.command = words[0];
  const std::string& c = request.command;
  const std::size_t n = words.size() - 1;
  // Checks the number of arguments as well as the name, so request.arguments[0] exists for adduser
  // and passwd below. Only notice takes any number, none included.
  const bool known = ((c == "status" || c == "who" || c == "accounts" || c == "reload") && n == 0) ||
                     ((c == "adduser" || c == "passwd" || c == "deluser" || c == "kick") && n == 1) ||
                     c == "notice";
  if (!known) return Usage("unknown command or arguments: " + c);
  request.arguments.assign(words.begin() + 1, words.end());
  if (c == "notice" && !request.arguments.empty()) {
    // One text, however the shell split it.
    std::string text;
    // The words "back", "at", "noon" become the one argument "back at noon"; the space goes in
    // only once text has something in it.
    for (const auto& w : request.arguments) text += (text.empty() ? "" : " ") + w;
    request.arguments = {text};
  }
  if (socketPath.empty()) socketPath = DefaultSocket();

  if (c == "adduser" || c == "passwd") {
    std::string password;
    try {
      if (passwordStdin) {
        password = ReadPasswordLine(STDIN_FILENO);
      } else {
        // Asked twice because nothing is echoed and a typing slip would otherwise set an unknown
        // password. With --password-stdin one line is read and not compared.
        password = AskPasswordOnTerminal("Password for " + request.arguments[0] + ": ");
        std::string again = AskPasswordOnTerminal("Again: ");
        // Compared before the second copy is wiped; the first is wiped only on a mismatch, as it
        // is still to be sent.
        const bool same = again == password;
        WipePassword(again);
        if (!same) {
          WipePassword(password);
          std::fprintf(stderr, "framechatctl: the passwords differ; nothing was changed\n");
          return kExitUsage;
        }
      }
    } catch (const std::exception& e) {
      // Whatever the password readers throw ends here with the usage status, before any connection
      // is made.
      return Usage(std::string(e.what()) + "; --password-stdin reads it from standard input");
    }
    // Goes after the name, so the server receives NAME and then the password as the two arguments.
    request.arguments.push_back(std::move(password));
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the closing zero byte, which the zeroed address supplies, so the copy
  // below need not add one.
  if (socketPath.size() >= sizeof address.sun_path) return Usage("the socket path is too long");
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved at once, since the calls that print may change errno. It is the error of socket() or
    // of connect(), whichever failed.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      std::fprintf(stderr, "framechatctl: %s: %s; run it as the server's user or as root\n",
                   socketPath.c_str(), std::strerror(err));
      return kExitNotAllowed;
    }
    std::fprintf(stderr, "framechatctl: no framechat-server is running at %s (%s)\n",
                 socketPath.c_str(), std::strerror(err));
    return kExitNotRunning;
  }
  std::string line = control::EncodeRequest(request);
  // The encoded line now carries the password, so these copies are cleared before sending; the
  // line itself has to last until the loop is done.
  for (std::string& a : request.arguments) WipePassword(a);
  for (std::size_t sent = 0; sent < line.size();) {
    // One call may take only part of the line, hence the offset. MSG_NOSIGNAL turns a closed
    // connection into an error return, where SIGPIPE would end the process before it could report
    // anything.
    const ssize_t w = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // the server closed on us: told below
    sent += static_cast<std::size_t>(w);
  }
  WipePassword(line);

  std::string reply;
  // The reply carries no length: it ends when the server closes, so recv returning 0 is the normal
  // way out. An error also leaves the loop, and what has arrived by then is judged below.
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // The limit applies to each wait, so every piece that arrives starts it anew.
    const int r = ::poll(&p, 1, kReplyTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      std::fprintf(stderr, "framechatctl: the server at %s did not answer\n", socketPath.c_str());
      return kExitFailed;
    }
    char buffer[65536];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  // Without a whole first line there is no status, even if some bytes came.
  const std::size_t eol = reply.find('\n');
  const auto status =
      eol == std::string::npos ? std::nullopt : control::StatusFromWord(reply.substr(0, eol));
  if (!status) {
    // A server that checks credentials closes without a word on a stranger.
    std::fprintf(stderr, "framechatctl: the server at %s closed without an answer: not permitted\n",
                 socketPath.c_str());
    return kExitNotAllowed;
  }
  const std::string body = reply.substr(eol + 1);
  const bool ok = *status == control::Status::kOk;
  // JSON goes to standard output whatever the status, so a script can parse a refusal too. Text of
  // a refusal or failure goes to standard error, where the prefix joins the message that opens the
  // body.
  std::FILE* out = ok || request.json ? stdout : stderr;
  if (!ok && !request.json) std::fputs("framechatctl: ", out);
  std::fputs(body.c_str(), out);
  switch (*status) {
    case control::Status::kOk:
      return kExitOk;
    case control::Status::kRefused:
      return kExitRefused;
    case control::Status::kFailed:
      return kExitFailed;
  }
  return kExitFailed;
}

}  // namespace

// Skips argv[0], so Run sees only what follows the program's name.
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
