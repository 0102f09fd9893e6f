/*
 * Turns the words of the command line into ServerOptions and these into a ServerConfig.
 * ParseServerCommandLine comes first and judges only the form of the words, without touching the
 * file system; ConfigFor then resolves paths, loads the TLS files and checks the folders. LoadTls
 * leans on a rule the parser has already enforced, that a TLS port comes with both file names.
 * Input refused at either stage ends in a ServerUsageError whose text is meant for the operator.
 */
#include "app/server_command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "transport/texts.h"

namespace framechat {

namespace {

// inet_pton accepts literal addresses only and looks up no names, so "localhost" is refused. The
// buffer has the size of an IPv6 address and so holds either result, which is then dropped.
bool IsNumericAddress(const std::string& text) {
  in6_addr any{};
  return ::inet_pton(AF_INET, text.c_str(), &any) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

// The length limit is checked before std::stoul runs, so the conversion cannot overflow, and signs
// or spaces fail the digit test. "70000" passes as five digits and is refused by the range check;
// "00080" is accepted as 80.
uint16_t ParsePort(const std::string& text, const std::string& option) {
  unsigned long value = 0;
  bool digits = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) value = std::stoul(text);
  if (!digits || value > 65535) {
    throw ServerUsageError(option + " wants a number from 0 to 65535, not \"" + text + "\"");
  }
  return static_cast<uint16_t>(value);
}

// 1 to 1024 network threads; more would only cost memory.
unsigned ParseThreads(const std::string& text) {
  // Text that is not all digits leaves value at 0. Four digits still allow 1025 to 9999, which the
  // range check below refuses.
  unsigned long value = 0;
  bool digits = !text.empty() && text.size() <= 4;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) value = std::stoul(text);
  if (!digits || value < 1 || value > 1024) {
    throw ServerUsageError("--threads wants a number from 1 to 1024, not \"" + text + "\"");
  }
  return static_cast<unsigned>(value);
}

// Uploads land in the program folder without --folder: in one of these they could take the
// name of any program that is not there yet.
bool IsSystemFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  // canonical resolves symbolic links on both sides of the comparison, so a link that leads to
  // /usr/bin is recognised too. A folder that cannot be resolved counts as no system folder.
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  for (const char* system :
       {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::error_code ignored;
    // A system that lacks one of these folders just skips that entry.
    const auto other = std::filesystem::canonical(system, ignored);
    if (!ignored && other == canonical) return true;
  }
  return false;
}

// The log file's name when it lies in folder, so that no upload can take its place.
std::optional<std::string> LogNameIn(const ServerOptions& options,
                                     const std::filesystem::path& workingFolder,
                                     const std::filesystem::path& folder) {
  if (!options.log || options.logFile.empty()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical also works for a log file that does not exist yet. An absolute logFile
  // replaces workingFolder in the join, a relative one is taken from it.
  const auto log = std::filesystem::weakly_canonical(workingFolder / options.logFile, ec);
  if (ec) return std::nullopt;
  const auto here = std::filesystem::weakly_canonical(folder, ec);
  // Only a log directly in folder counts: for the folder /data, /data/a.log gives "a.log", while
  // /data/logs/a.log gives nothing.
  if (ec || log.parent_path() != here) return std::nullopt;
  return log.filename().string();
}

// Nine digits at most keep the value within 999999999, which fits a 32-bit unsigned, so the cast
// loses nothing. 0 is accepted; the usage text gives it the meaning of no limit.
unsigned ParseCount(const std::string& option, const std::string& text) {
  bool digits = !text.empty() && text.size() <= 9;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
  }
  if (!digits) {
    throw ServerUsageError(option + " wants a number from 0 to 999999999, not \"" + text + "\"");
  }
  return static_cast<unsigned>(std::stoul(text));
}

// A size in bytes: digits, then K, M or G for KiB, MiB or GiB.
uint64_t ParseBytes(const std::string& option, const std::string& text) {
  std::string digits = text;
  // A unit of 1 also stands for "no suffix seen", which decides whether the last character is
  // dropped. "4M" leaves the digits "4" and the unit 1048576, so 4194304 bytes; "M" alone leaves
  // no digits and is refused.
  uint64_t unit = 1;
  if (!digits.empty()) {
    const char last = digits.back();
    if (last == 'K' || last == 'k') unit = 1ull << 10;
    if (last == 'M' || last == 'm') unit = 1ull << 20;
    if (last == 'G' || last == 'g') unit = 1ull << 30;
    if (unit != 1) digits.pop_back();
  }
  bool ok = !digits.empty() && digits.size() <= 12;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
  }
  if (!ok) {
    throw ServerUsageError(option + " wants a number of bytes, K, M or G after it for KiB, MiB " +
                           "or GiB, not \"" + text + "\"");
  }
  return std::stoull(digits) * unit;
}

}  // namespace

// Goes through the words from left to right. A value stands either after "=" in the same word or
// in the next word, and taking the next word moves i past it. An option given twice keeps its last
// value. Rules that tie options together are checked after the loop, so the order of the options
// does not matter.
ServerOptions ParseServerCommandLine(const std::vector<std::string>& args) {
  ServerOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Returns at once: words after this one are not looked at and the TLS rules at the end are not
    // applied, but a wrong word before it has already thrown.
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
    // Splits at the first "=", so the value may contain more of them: "--folder=a=b" gives the
    // name "--folder" and the value "a=b".
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "--tls-if-present") {
      if (value) throw ServerUsageError("--tls-if-present takes no value");
      o.tlsIfPresent = true;
      continue;
    }
    if (name == "--log") {
      // The file is optional: a following word that is no option names it.
      if (!value && i + 1 < args.size() && !args[i + 1].starts_with("-")) value = args[++i];
      if (value && value->empty()) throw ServerUsageError("--log= wants a file name");
      o.log = true;
      // An empty logFile records that no file was named, which is why an empty name given by the
      // user is refused above. LogNameIn reads it the same way.
      o.logFile = value.value_or("");
      continue;
    }
    // Names are checked before a value is asked for, so a misspelt last option is reported as
    // unknown and not as lacking a value. The final else of the chain below takes whatever is left
    // to be --folder, so a new option needs both a place in this list and a branch of its own.
    if (name != "--port" && name != "--listen" && name != "--folder" && name != "--threads" &&
        name != "--tls-port" && name != "--tls-cert" && name != "--tls-key" &&
        name != "--max-registrations-per-minute" && name != "--control" && name != "--metrics" &&
        name != "--max-client-memory" && name != "--flood-rate" && name != "--max-per-address") {
      if (a.starts_with("-")) throw ServerUsageError("unknown option " + name);
      throw ServerUsageError("unexpected argument \"" + a + "\"");
    }
    if (!value) {
      if (i + 1 >= args.size()) throw ServerUsageError(name + " wants a value");
      // The next word is taken even when it starts with a dash: "--port --help" ends in
      // ParsePort's error and does not show the help.
      value = args[++i];
    }
    if (name == "--port") {
      o.port = ParsePort(*value, "--port");
    } else if (name == "--tls-port") {
      o.tlsPort = ParsePort(*value, "--tls-port");
    } else if (name == "--tls-cert" || name == "--tls-key") {
      if (value->empty()) throw ServerUsageError(name + " wants a file");
      (name == "--tls-cert" ? o.tlsCert : o.tlsKey) = *value;
    } else if (name == "--threads") {
      o.threads = ParseThreads(*value);
    } else if (name == "--max-registrations-per-minute") {
      o.maxRegistrationsPerMinute = ParseCount(name, *value);
    } else if (name == "--max-client-memory") {
      o.maxClientMemory = ParseBytes(name, *value);
    } else if (name == "--flood-rate") {
      o.floodRate = ParseBytes(name, *value);
    } else if (name == "--max-per-address") {
      o.maxPerAddress = ParseCount(name, *value);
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
      // The last colon parts address and port, since an IPv6 address has colons of its own:
      // "[::1]:9466" gives "[::1]", and without its brackets "::1". With no colon the address
      // stays empty and the check below refuses it.
      std::string address = colon == std::string::npos ? "" : value->substr(0, colon);
      if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
      }
      if (colon == std::string::npos || !IsNumericAddress(address)) {
        throw ServerUsageError("--metrics wants ADDRESS:PORT with a numeric address, such as "
                               "127.0.0.1:9466, not \"" + *value + "\"");
      }
      // ParsePort would quote only the text after the colon; its error is replaced by one that
      // shows the whole value.
      try {
        o.metricsPort = ParsePort(value->substr(colon + 1), "--metrics");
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
  // This tests whether a port was given, not its value, so "--tls-port 0" needs the two files as
  // well.
  if (o.tlsPort && (o.tlsCert.empty() || o.tlsKey.empty())) {
    throw ServerUsageError("--tls-port wants --tls-cert FILE and --tls-key FILE");
  }
  // TLS options without a port are an error, so that an operator who forgot --tls-port does not
  // get a server without TLS unawares. --tls-if-present on its own gets a message that names it.
  if (!o.tlsPort && (!o.tlsCert.empty() || !o.tlsKey.empty() || o.tlsIfPresent)) {
    if (o.tlsIfPresent && o.tlsCert.empty() && o.tlsKey.empty()) {
      throw ServerUsageError("--tls-if-present wants --tls-port N");
    }
    throw ServerUsageError("--tls-cert and --tls-key want --tls-port N");
  }
  return o;
}

namespace {

// Leaves config untouched when no TLS port was given. Otherwise it ends in one of three ways: the
// context is loaded, tlsAbsent says which file is missing, or a ServerUsageError is thrown.
void LoadTls(const ServerOptions& options, const std::filesystem::path& workingFolder,
             ServerConfig& config) {
  if (!options.tlsPort) return;
  config.tlsPort = *options.tlsPort;
  const std::filesystem::path cert = FullPath(workingFolder / options.tlsCert);
  const std::filesystem::path key = FullPath(workingFolder / options.tlsKey);
  if (options.tlsIfPresent) {
    // Only a file that is not there turns TLS off: one that cannot be read, or does not
    // serve, is an error the operator must see.
    for (const auto& [option, file] : {std::pair{"--tls-cert", cert}, std::pair{"--tls-key", key}}) {
      struct stat st {};
      // lstat looks at a link itself, so a symbolic link whose target is gone counts as present
      // and fails in the loading below. Errors other than ENOENT, such as a folder that may not be
      // searched, go on to the loading too.
      if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
        // Returning here leaves tlsCertFile empty, the value ReloadServer tests before it reads a
        // certificate again.
        config.tlsAbsent = std::string("no TLS listener: ") + option + " " + file.string() +
                           " does not exist";
        return;
      }
    }
  }
  // The paths are kept beside the loaded context because ReloadServer reads the files again from
  // them.
  config.tlsCertFile = cert;
  config.tlsKeyFile = key;
  try {
    config.tls = LoadTlsServerContext(cert, key);
  } catch (const TlsSetupError& e) {
    throw ServerUsageError(e.what());
  }
}

}  // namespace

// Relative paths for the TLS files, the control socket, the log and --folder itself are all taken
// from workingFolder, not from the folder that --folder names. The two halves below, without and
// with --folder, return separately, so a setting that depends on the folder must be made in both.
ServerConfig ConfigFor(const ServerOptions& options, const std::filesystem::path& executable,
                       const std::filesystem::path& workingFolder) {
  ServerConfig config;
  config.address = options.address;
  config.port = options.port;
  config.threads = options.threads;
  config.maxRegistrationsPerMinute = options.maxRegistrationsPerMinute;
  if (options.maxClientMemory) config.maxClientMemory = static_cast<std::size_t>(*options.maxClientMemory);
  config.floodRate = options.floodRate;
  config.maxPerAddress = options.maxPerAddress;
  config.executableName = executable.filename().string();
  config.metricsAddress = options.metricsAddress;
  config.metricsPort = options.metricsPort;
  // The control socket lives beside the accounts file unless told otherwise.
  auto controlIn = [&](const std::filesystem::path& folder) {
    // Only the default socket name follows the folder passed in; a path given with --control stays
    // the same with or without --folder.
    config.controlSocket = options.control
                               ? std::filesystem::path(FullPath(workingFolder / *options.control))
                               : folder / texts::kControlSocketFile;
  };
  LoadTls(options, workingFolder, config);
  if (!options.folder) {
    config.programFolder = executable.parent_path();
    config.workingFolder = workingFolder;
    controlIn(workingFolder);
    // Checked only when the executable's place decides where uploads go; a folder named with
    // --folder does not pass through this test.
    if (IsSystemFolder(config.programFolder)) {
      throw ServerUsageError("uploads would be stored in the system folder " +
                             config.programFolder.string() +
                             " beside the server: give --folder DIR for them and the accounts");
    }
    // The log's name is kept back only if it lies in the folder that receives uploads, here the
    // executable's and not workingFolder.
    if (auto log = LogNameIn(options, workingFolder, config.programFolder)) {
      config.ownFileNames.push_back(*log);
    }
    return config;
  }
  std::filesystem::path folder = FullPath(workingFolder / *options.folder);
  if (!folder.has_filename()) folder = folder.parent_path();  // "data/" names "data"
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted. The folder has to exist
  // already: it is not created here.
  if (::stat(folder.c_str(), &st) != 0) {
    throw ServerUsageError("--folder " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw ServerUsageError("--folder " + folder.string() + ": not a folder");
  // The server stores, replaces and deletes files there.
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    throw ServerUsageError("--folder " + folder.string() + ": " + std::strerror(errno));
  }
  // With --folder both roles fall on one folder, so uploads lie beside the accounts file.
  config.programFolder = folder;
  config.workingFolder = folder;
  if (auto log = LogNameIn(options, workingFolder, folder)) config.ownFileNames.push_back(*log);
  controlIn(folder);
  return config;
}

// The raw string is returned as it stands, line breaks and alignment included. The defaults and
// limits in it are plain text, so a change to one of them in the code has to be repeated here by
// hand.
std::string ServerUsageText() {
  return R"(usage: framechat-server [OPTION]...
Serves framechat clients over TCP. Closing the window, SIGINT or SIGTERM saves the accounts
and stops; SIGHUP (or framechatctl reload) reopens the log file, reads the TLS certificate
and key again for new connections, and goes on serving.

  --port N          listen on port N (default 17766; 0 lets the system choose)
  --listen ADDRESS  listen on this numeric address (default 0.0.0.0, every IPv4
                    interface; :: is every IPv6 and IPv4 interface)
  --folder DIR      keep everything in DIR: uploads, the accounts zh.txt, the notice
                    xt.txt and the control socket (default: uploads beside the
                    executable, the rest in the current folder)
  --log [FILE]      log one line per event, with its UTC time, to FILE (appended)
                    or to standard error
  --threads N       network threads (default: one per core the server may use)
  --tls-port N      also serve TLS on port N (17767 is the usual one), with
  --tls-cert FILE   the PEM certificate (a chain file works: the server's first)
  --tls-key FILE    and its PEM private key
  --tls-if-present  serve without TLS when the certificate or key file does not exist
                    (a file that exists but cannot serve still stops the start)
  --max-registrations-per-minute N
                    registrations each peer address may make per minute, a minute's
                    worth at once at most (default 10000; 0 for no limit)
  --max-client-memory BYTES
                    what all clients together may hold: queued frames, request
                    bodies in progress, buffers (K, M or G after it; default a quarter
                    of the machine's memory; 0 for no limit); past it the connection
                    holding the most is closed first
  --flood-rate BYTES
                    bytes a second each sender may have delivered, a frame counting
                    its size times its recipients (default 1M, a burst of 4M; 0 for
                    none); a sender past it is read more slowly, never closed for it
  --max-per-address N
                    connections from one peer address at once (default 4096; 0 for
                    no limit); more are closed at once
  --control PATH    the control socket for framechatctl (default: framechat.sock in
                    the folder of zh.txt); owner-only, for this user and root
  --metrics ADDRESS:PORT
                    serve /metrics in the Prometheus text format there (default: off;
                    127.0.0.1:9466 keeps it on this machine)
  --help            show this and exit
  --version         show the version and exit

Without a display, or built without Qt, the server runs headless. Exit status: 0 after a
close, 1 when the port cannot be bound or another server uses the folder, 2 for a wrong
command line (and for a start from a system folder such as /usr/bin without --folder).
)";
}

// FRAMECHAT_VERSION is a macro that has to be defined as text when this is compiled. The line
// break is part of the result.
std::string ServerVersionText() { return std::string("framechat-server ") + FRAMECHAT_VERSION + "\n"; }

}  // namespace framechat
