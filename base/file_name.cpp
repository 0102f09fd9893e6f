#include "base/file_name.h"

namespace framechat {

std::string ReduceFileName(std::string_view fileName) {
  const std::size_t last = fileName.find_last_of("\\/:");
  if (last == std::string_view::npos) return std::string(fileName);
  return std::string(fileName.substr(last + 1));
}

std::string_view ExtractFileName(std::string_view path) {
  auto pos = path.find_last_of("/\\:");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace framechat
