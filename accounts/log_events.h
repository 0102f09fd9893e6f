#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/event_log.h"

// The events of the accounts file.
namespace framechat {

// Runs write, the save of file, and logs whether it succeeded; what write throws passes on.
void LoggedSave(const std::filesystem::path& file, const std::function<void()>& write);

namespace events {

std::string SaveDone(const std::filesystem::path& file);
std::string SaveFailed(const std::filesystem::path& file, std::string_view reason);
// Start-up found lines of the accounts file that became no account, or could not read it.
std::string AccountsNotLoaded(std::string_view what);

}  // namespace events

}  // namespace framechat
