/*
 * Keeps a text file of accepted server fingerprints. Lookups read it afresh from disk and hold
 * nothing in memory, so a later Find sees what Add wrote. Add rebuilds the whole text, old lines
 * first, and hands it to a temporary file to commit.
 */
#include "client/known_servers.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/temp_file.h"

namespace framechat {

std::filesystem::path KnownServers::DefaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value counts as unset: with "conf" here and HOME=/home/u the result is
  // /home/u/.config/framechat/known_servers.
  if (config && config[0] == '/')
    return std::filesystem::path(config) / "framechat" / "known_servers";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "framechat" / "known_servers";
  }
  throw Error(ErrorKind::kNoConfigFolder,
              "no folder to keep accepted certificates in: set HOME or XDG_CONFIG_HOME");
}

std::optional<KnownServers::Entry> KnownServers::Find(const std::string& address) const {
  std::ifstream in(path_);
  std::string line;
  // Counts skipped blank and comment lines too, so the number matches a text editor's.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string who, fingerprint;
    // The first match wins; words after the fingerprint are ignored.
    if (words >> who >> fingerprint && who == address) return Entry{fingerprint, number};
  }
  return std::nullopt;
}

void KnownServers::Add(const std::string& address, const std::string& fingerprint) const {
  const std::filesystem::path folder = path_.parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);  // a failure shows in the create below
  std::string content;
  {
    std::ifstream in(path_);
    std::ostringstream old;
    old << in.rdbuf();
    content = old.str();
  }
  if (content.empty()) {
    content = "# Servers whose TLS certificate was accepted on first contact (framechat).\n";
  }
  // Without this, an entry added after an unterminated last line would merge into it. content is
  // never empty here, as back() requires.
  if (content.back() != '\n') content += '\n';
  content += address + " " + fingerprint + "\n";
  TempFile file(folder, path_);
  file.Write(content);
  file.Commit(path_, TempFile::Durability::kSynced);
}

}  // namespace framechat
