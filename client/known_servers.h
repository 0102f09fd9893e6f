#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The servers whose TLS certificate the user accepted on first contact, one line each,
// "host:port SHA-256-fingerprint", in the user's config folder. Lines starting with "#" are
// comments. The file is replaced whole when a server is added, so a crash leaves the old list
// or the new one.
namespace framechat {

class KnownServers {
 public:
  explicit KnownServers(std::filesystem::path path) : path_(std::move(path)) {}

  // $XDG_CONFIG_HOME/framechat/known_servers, or ~/.config/framechat/known_servers. Throws
  // Error(kNoConfigFolder) when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
  static std::filesystem::path DefaultPath();

  struct Entry {
    std::string fingerprint;
    int line = 0;  // 1 for the first line of the file
  };
  // The fingerprint accepted for address; nothing when there is none (or no file yet).
  std::optional<Entry> Find(const std::string& address) const;
  // Adds address with fingerprint, creating the folder and the file (0600) when missing.
  // Throws Error(kFileCreate) or Error(kWrite) when the file cannot be written.
  void Add(const std::string& address, const std::string& fingerprint) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace framechat
