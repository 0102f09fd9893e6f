/*
 * Turns the argument list into ClientOptions in one pass, then checks the result as a whole. The
 * pass sets options as it meets them and collects everything else as words; the first word becomes
 * the command and the rest its arguments. A table of commands then decides how many arguments fit
 * and whether an account is needed. Whatever does not fit is thrown as a UsageError, so a returned
 * value has passed the checks, except that help and version options return at once and skip them.
 */
#include "client/command_line.h"

#include <charconv>
#include <set>

namespace framechat {

namespace {

struct CommandShape {
  const char* name;
  // Both bounds leave out the command word itself: msg has a minimum of 2, the recipient and one
  // word of text.
  std::size_t minArgs;
  std::size_t maxArgs;  // SIZE_MAX: any number
  bool needsAccount;    // --as must be given
  // --as logs in first. Commands that need no account never do: the login would take the
  // account's binding from the session where it is logged in.
  bool logsInAs;
};

constexpr std::size_t kMany = SIZE_MAX;

// "version" has no row: the --version option returns before the table is consulted, and the bare
// word is refused as an unknown command.
constexpr CommandShape kCommands[] = {
    {"register", 1, 1, false, false}, {"login", 1, 1, false, false}, {"who", 0, 0, false, false},
    {"say", 1, kMany, true, true},    {"msg", 2, kMany, true, true}, {"self", 1, kMany, true, true},
    {"send", 1, 1, false, false},     {"ping", 0, 0, false, false},  {"listen", 0, 0, false, true},
    {"help", 0, 0, false, false},
};

const CommandShape* FindCommand(const std::string& name) {
  for (const CommandShape& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

long ParseNumber(const std::string& option, const std::string& text, long min, long max) {
  long value = 0;
  // from_chars skips no spaces and accepts no plus sign, and it stops at the first character that
  // does not fit. Comparing end with the end of the text therefore refuses "10s", where it stops
  // at the "s". Empty text and overflow come back in ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(option + " wants a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"");
  }
  return value;
}

}  // namespace

ClientOptions ParseCommandLine(const std::vector<std::string>& args) {
  ClientOptions o;
  std::vector<std::string> words;
  bool optionsEnded = false;
  bool portGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options and words may mix in any order. A lone "-" or an empty argument counts as a word,
    // and after "--" everything does, so "say --as ann -- -1" sends the text "-1".
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      o.command = "help";
      return o;
    }
    if (a == "--version") {
      o.command = "version";
      return o;
    }
    if (a == "--password-stdin") {
      o.passwordStdin = true;
      continue;
    }
    if (a == "--tls") {
      o.tls = true;
      continue;
    }
    if (a == "--accept-new") {
      o.acceptNew = true;
      continue;
    }
    // The rest take a value, as "--opt value" or "--opt=value".
    std::string name = a;
    std::string value;
    // Only the first "=" splits, so "--as=a=b" gives the value "a=b". This form skips the set
    // below; an unknown name, or a switch given a value such as "--tls=1", falls through to the
    // last else.
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else {
      // Checked before the next argument is taken, so that an unknown option is reported as such
      // and not as one lacking a value. An option added to the chain below must be listed here
      // too, or only its "=" form works.
      static const std::set<std::string> kWithValue{"--host",  "--port",    "--as", "--to",
                                                    "--count", "--timeout", "--ca"};
      if (!kWithValue.count(a)) throw UsageError("unknown option " + a);
      if (i + 1 >= args.size()) throw UsageError(a + " wants a value");
      // The next argument is taken whatever it looks like: "--as --tls" names the account "--tls"
      // and does not turn TLS on.
      value = args[++i];
    }
    if (name == "--host") {
      if (value.empty()) throw UsageError("--host wants a host name or address");
      o.host = value;
    } else if (name == "--port") {
      // The range check comes before the cast, so no port is cut down to 16 bits.
      o.port = static_cast<uint16_t>(ParseNumber(name, value, 1, 65535));
      portGiven = true;
    } else if (name == "--ca") {
      if (value.empty()) throw UsageError("--ca wants a file of PEM certificates");
      o.caFile = value;
      o.tls = true;
    } else if (name == "--as") {
      o.as = value;
    } else if (name == "--to") {
      o.to = value;
    } else if (name == "--count") {
      o.count = ParseNumber(name, value, 1, 1000000000);
    } else if (name == "--timeout") {
      o.timeout = std::chrono::seconds(ParseNumber(name, value, 1, 86400));
      o.timeoutGiven = true;
    } else {
      throw UsageError("unknown option " + name);
    }
  }

  // Decided after the loop because --tls or --ca may come before or after --port: "--port 5000
  // --tls" and "--tls --port 5000" both keep 5000.
  if (o.tls && !portGiven) o.port = client_limits::kDefaultTlsPort;
  if (o.acceptNew && !o.tls) throw UsageError("--accept-new belongs to --tls");
  if (words.empty()) {
    if (!o.as.empty() || o.passwordStdin || !o.to.empty() || o.count >= 0) {
      throw UsageError(
          "the interactive client takes only --host, --port, --timeout and the TLS options");
    }
    // Only the interactive client gets this shorter wait; a command without --timeout keeps the
    // value ClientOptions starts with.
    if (!o.timeoutGiven) o.timeout = client_limits::kConnectTimeout;
    return o;
  }
  o.command = words[0];
  o.args.assign(words.begin() + 1, words.end());
  // The pointer is used by the checks below, so the unknown command must be refused first.
  const CommandShape* shape = FindCommand(o.command);
  if (!shape) throw UsageError("unknown command \"" + o.command + "\"");
  if (o.args.size() < shape->minArgs || o.args.size() > shape->maxArgs) {
    throw UsageError("wrong number of arguments for " + o.command);
  }
  if (shape->needsAccount && o.as.empty()) {
    throw UsageError(o.command + " needs --as NAME: chats are sent by a logged-in account");
  }
  if ((o.command == "register" || o.command == "login") && !o.as.empty()) {
    throw UsageError(o.command + " takes its NAME, not --as");
  }
  if (!o.to.empty() && o.command != "say") throw UsageError("--to belongs to say");
  // A parsed count is at least 1, so a negative one means the option was not given.
  if (o.count >= 0 && o.command != "listen") throw UsageError("--count belongs to listen");
  // An account named by --as is enough even where the command does not log in: "who --as ann
  // --password-stdin" is accepted although AccountNeedingPassword returns nothing for it.
  if (o.passwordStdin && AccountNeedingPassword(o).empty() && o.as.empty()) {
    throw UsageError("--password-stdin needs an account: register NAME, login NAME or --as NAME");
  }
  return o;
}

// Returns the account whose password must be obtained, or an empty string when none is needed:
// "login ann" and "say --as ann hi" give "ann", while "ping --as ann" and a listen without --as
// give "". The null test covers commands outside the table, such as "version" or the empty command
// of the interactive client.
std::string AccountNeedingPassword(const ClientOptions& o) {
  if ((o.command == "register" || o.command == "login") && !o.args.empty()) return o.args[0];
  const CommandShape* shape = FindCommand(o.command);
  return shape && shape->logsInAs ? o.as : "";
}

std::string VersionText() { return std::string("framechat ") + FRAMECHAT_VERSION + "\n"; }

// The default ports and waits are written out by hand in this text, so a change to them in
// client_limits.h must be repeated here. The raw string keeps its line breaks and column spacing
// exactly as typed.
std::string UsageText() {
  return R"(usage:
  framechat [CONNECTION]                       interactive client (type /help in it)
  framechat [CONNECTION] [--timeout SECONDS] COMMAND ...
  framechat --version                          the client's version

connection:
  --host HOST        a name or an IPv4 or IPv6 address (::1); default 127.0.0.1
  --port PORT        default 17766, or 17767 with --tls
  --tls              speak TLS: for the server's TLS port only (a plain port cannot switch)
  --ca FILE          trust only this CA or certificate (PEM); implies --tls
  --accept-new       accept a TLS server not met before without asking

commands:
  register NAME [--password-stdin]             create an account
  login NAME [--password-stdin]                log in as NAME, then leave (see below)
  who                                          list who is online (name, ip, port; tabs)
  say --as NAME [--to USER] TEXT...            chat to everyone, or to USER
  msg --as NAME USER TEXT...                   chat to one user
  self --as NAME TEXT...                       chat to yourself
  send FILE                                    upload FILE into the server's folder
  ping                                         show the round-trip time and the reply
  listen [--as NAME] [--count N]               print what the server sends

login and --as log in, and there is no password check that leaves a session alone: the
account moves to the new connection, so a session logged in as it elsewhere loses it (the
command says so on standard error). who, send and ping never log in, even with --as. A
chat to a user who is not online is not sent (exit 1). A password is asked for on the
terminal, without echo, or read as the first line of standard input with --password-stdin.
It is never shown.

--timeout: one-shot commands wait this long for the server, connecting included, not the
time spent typing (default 30); the interactive client bounds a name lookup and a connection
with it (default 10). The interactive client reconnects when the connection ends; Ctrl-C
stops it. TLS checks the certificate against the system's trust store and the host name;
one signed by no trusted authority is shown by its fingerprint on first contact and kept
in ~/.config/framechat/known_servers once accepted (one-shot commands never ask: they need
--accept-new). A changed certificate is refused.

exit codes: 0 done, 1 refused by the server or a recipient not online, 2 wrong command line,
3 connection failed or ended, a TLS refusal, or the server sent something that is no frame,
4 no answer in time, 5 the file to send cannot be sent.
)";
}

}  // namespace framechat
