#pragma once

#include <string>
#include <string_view>

namespace framechat {

// The text after the last backslash, slash or colon; the whole text when there is none.
std::string ReduceFileName(std::string_view fileName);

// The name part of a path as the sender puts it in a header: the same rule, as a view.
std::string_view ExtractFileName(std::string_view path);

}  // namespace framechat
