/*
 * Runs a save handed in as a callback and logs its outcome; the functions in events only build the
 * text.
 */
#include "accounts/log_events.h"

#include <fmt/format.h>

#include <exception>

#include "base/errors.h"

namespace framechat {

void LoggedSave(const std::filesystem::path& file, const std::function<void()>& write) {
  try {
    write();
  } catch (const std::exception& e) {
    LogEvent(events::SaveFailed(file, e.what()));
    // Rethrows the same exception, so the caller still learns that nothing was saved.
    throw;
  }
  // Outside the try, so an error in logging success is not logged as a failed save.
  LogEvent(events::SaveDone(file));
}

namespace events {

std::string SaveDone(const std::filesystem::path& file) { return "save done " + FullPath(file); }

std::string SaveFailed(const std::filesystem::path& file, std::string_view reason) {
  return fmt::format("save failed {}: {}", FullPath(file), reason);
}

std::string AccountsNotLoaded(std::string_view what) {
  return fmt::format("accounts file: {}", what);
}

}  // namespace events

}  // namespace framechat
