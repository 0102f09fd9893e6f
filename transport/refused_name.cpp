/*
 * Judges a name purely by comparing its bytes with fixed names and prefixes, without touching the
 * disk or keeping state.
 */
#include "transport/refused_name.h"

#include <string>

#include "base/temp_file.h"
#include "transport/texts.h"

namespace framechat {

NameRefusal RefusedFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return NameRefusal::kNoFile;
  }
  const std::string accounts = texts::kAccountsFile;
  // The first three must match whole, case included; the prefixes refuse a name whatever follows
  // them.
  if (name == accounts || name == texts::kNoticeSourceFile || name == texts::kControlSocketFile ||
      name.starts_with(texts::kTempPrefix) || name.starts_with(accounts + texts::kKeptCopyMark) ||
      name.starts_with(accounts + texts::kDamagedCopyMark)) {
    return NameRefusal::kServerFile;
  }
  return NameRefusal::kNone;
}

}  // namespace framechat
