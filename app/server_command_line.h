#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/limits.h"
#include "state/server_state.h"

// The server's command line. Without options it serves as it always has: port 17766 on every
// IPv4 interface, uploads beside the executable, the accounts and the notice in the current
// folder, no log; the control socket framechat.sock in that folder, no metrics.
namespace framechat {

// A command line the server refuses; what() is one line saying why.
class ServerUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerOptions {
  bool help = false;
  bool version = false;
  std::string address = limits::kListenAddress;
  uint16_t port = limits::kListenPort;
  std::optional<std::filesystem::path> folder;
  bool log = false;
  std::filesystem::path logFile;  // empty: the log goes to standard error
  unsigned threads = 0;           // network threads; 0: one per usable core
  // The TLS listener: off without a port; certificate and key are then required.
  std::optional<uint16_t> tlsPort;
  std::filesystem::path tlsCert;
  std::filesystem::path tlsKey;
  // --tls-if-present: a missing certificate or key file means no TLS listener rather than
  // a refusal to start (a packaged default certificate that may not be installed).
  bool tlsIfPresent = false;
  unsigned maxRegistrationsPerMinute = limits::kRegistrationsPerMinute;  // per address; 0: none
  std::optional<uint64_t> maxClientMemory;          // none: a share of the machine's memory
  uint64_t floodRate = limits::kFloodRate;          // delivered bytes a second per sender; 0: none
  unsigned maxPerAddress = limits::kMaxPerAddress;  // connections per peer address; 0: none
  std::optional<std::filesystem::path> control;  // the control socket, when not the default
  std::string metricsAddress;
  std::optional<uint16_t> metricsPort;  // none: no metrics
};

// Reads the arguments after the program's name: "--opt value" or "--opt=value". Checks every
// value that can be checked without touching the system; the folder's existence is
// ConfigFor's. Throws ServerUsageError.
ServerOptions ParseServerCommandLine(const std::vector<std::string>& args);

// The configuration for options. executable is the server's own path; workingFolder the
// current folder. With a folder, both the program folder and the working folder are that
// folder, made absolute. With a TLS port, the certificate and key are loaded and checked;
// with tlsIfPresent, a file that does not exist leaves TLS off and says why in tlsAbsent.
// Throws ServerUsageError when the folder is not an existing folder, without a folder when the
// executable's folder is a system folder (/usr/bin and the like), or when the certificate or
// key cannot serve (saying which and why). A log file given in the program folder joins
// config.ownFileNames.
ServerConfig ConfigFor(const ServerOptions& options, const std::filesystem::path& executable,
                       const std::filesystem::path& workingFolder);

std::string ServerUsageText();
std::string ServerVersionText();

}  // namespace framechat
