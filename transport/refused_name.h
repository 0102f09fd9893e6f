#pragma once

#include <string_view>

// Which names a received file may not be stored under, whatever the server's configuration:
// the server refuses them, and the client does not send them. The server adds the names it
// learns at start (its executable's, its log file's) and what already lies in its folder.
namespace framechat {

enum class NameRefusal {
  kNone,
  // Empty, ".", "..", or holding a NUL: no file in the folder can have that name.
  kNoFile,
  // One of the server's own files: the accounts file, the notice, a temporary, a copy kept
  // aside of the accounts file, the control socket. A client could otherwise plant accounts,
  // overwrite the lines a bad load kept aside or send notices in the operator's name.
  kServerFile,
};

// The verdict for name, a file name already reduced to its last component (ReduceFileName).
NameRefusal RefusedFileName(std::string_view name);

}  // namespace framechat
