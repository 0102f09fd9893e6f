#pragma once

#include <filesystem>
#include <string>

namespace framechat::harness {

// A fresh folder under the system's temporary folder ($TMPDIR, or /tmp), removed with
// everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "framechat-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Whole content of a file, or "<missing>" when it cannot be read.
  std::string Read(const std::string& name) const;
  void Write(const std::string& name, const std::string& bytes) const;
  bool Exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace framechat::harness
