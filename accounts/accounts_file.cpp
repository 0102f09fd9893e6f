#include "accounts/accounts_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "transport/event_log.h"
#include "transport/errors.h"
#include "transport/frame_header.h"
#include "transport/texts.h"

namespace framechat {
namespace {

std::string LocalTimeStamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// The message of a failure followed by one more sentence.
std::string WithSentence(std::string message, const std::string& sentence) {
  if (!message.empty() && message.back() != '.') message += '.';
  return message + " " + sentence;
}

// Renames without ever replacing an existing target. Returns 0 or an errno value.
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse to replace; checking first is the next best thing, since
  // only this server writes beside the accounts file.
  std::error_code ignored;
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ignored))) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void LoadAccounts(const Lines& lines, AccountTable& table) {
  const std::size_t groups = lines.size() / kLinesPerAccount;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * kLinesPerAccount;
    Account record;
    record.index = StrToInt(lines[first]);
    record.name = lines[first + 1];
    record.pwd = lines[first + 2];
    record.ip = lines[first + 3];
    record.port = lines[first + 4];
    table.Append(std::move(record));
  }
}

std::filesystem::path KeepUnreadFile(const std::filesystem::path& file,
                                     std::chrono::system_clock::time_point when) {
  const std::string base = file.filename().string() + texts::kKeptCopyMark + LocalTimeStamp(when);
  for (unsigned counter = 0;; ++counter) {
    std::filesystem::path target = file;
    target.replace_filename(counter == 0 ? base : base + "-" + std::to_string(counter));
    const int err = RenameNoReplace(file, target);
    if (err == 0) return target;
    if (err != EEXIST) {
      throw std::system_error(err, std::generic_category(),
                              "Cannot rename \"" + FullPath(file) + "\"");
    }
  }
}

AccountsFile::AccountsFile(std::filesystem::path path) : path_(std::move(path)) {}

void AccountsFile::Load(AccountTable& table) {
  unreadTail_.clear();
  saveRefusal_.clear();

  Lines lines;
  try {
    lines = ReadExchangeFile(path_);
  } catch (const Error& failure) {
    std::error_code ignored;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ignored))) throw;
    // The file is there but its accounts are not in memory: move it out of the way of the
    // saves to come, so that they cannot write over it.
    std::string sentence;
    try {
      const auto kept = KeepUnreadFile(path_, std::chrono::system_clock::now());
      sentence = "The file was moved aside unchanged to \"" + FullPath(kept) +
                 "\"; the next save writes a new one.";
    } catch (const std::system_error& renameFailure) {
      const std::string reason = renameFailure.code().message();
      saveRefusal_ = "It was not read at start-up and could not be moved aside (" + reason +
                     "), so it is left as it is.";
      sentence = "It could not be moved aside either (" + reason +
                 "), so the server will not write over it.";
    }
    throw Error(failure.kind(), WithSentence(failure.what(), sentence));
  }

  const std::size_t before = table.size();
  try {
    LoadAccounts(lines, table);
  } catch (const Error& failure) {
    if (failure.kind() != ErrorKind::kConvert) throw;
    const std::size_t firstUnread = (table.size() - before) * kLinesPerAccount;
    unreadTail_.assign(lines.begin() + static_cast<std::ptrdiff_t>(firstUnread), lines.end());
    throw Error(
        failure.kind(),
        WithSentence(failure.what(), "The unread lines from line " +
                                         std::to_string(firstUnread + 1) + " on are kept in \"" +
                                         FullPath(path_) + "\" after the accounts."));
  }
}

void AccountsFile::Save(const AccountTable& table) const { Write(Snapshot(table)); }

void AccountsFile::Write(const Lines& lines) const { WriteExchangeFileAtomic(path_, lines); }

// The analysis cannot follow a lock handed in by reference and released in here.
void AccountsFile::SaveGrouped(const AccountTable& table, MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  const uint64_t wanted = ++changeCount_;
  struct Relock {
    MutexLock& lock;
    ~Relock() {
      if (!lock.held()) lock.Lock();
    }
  } relock{lock};
  lock.Unlock();
  MutexLock saving(saveLock_);
  if (savedCount_ >= wanted) return;
  lock.Lock();
  const Lines lines = Snapshot(table);
  const uint64_t count = changeCount_;
  lock.Unlock();
  LoggedSave(path_, [&] { Write(lines); });
  savedCount_ = count;
}

Lines AccountsFile::Snapshot(const AccountTable& table) const {
  if (!saveRefusal_.empty()) {
    throw Error(ErrorKind::kFileCreate,
                "Cannot create file \"" + FullPath(path_) + "\". " + saveRefusal_);
  }
  Lines lines;
  lines.reserve(table.size() * kLinesPerAccount + unreadTail_.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Account& record = table.at(i);
    lines.push_back(std::to_string(record.index));
    lines.push_back(record.name);
    lines.push_back(record.pwd);
    lines.push_back(record.ip);
    lines.push_back(record.port);
  }
  lines.insert(lines.end(), unreadTail_.begin(), unreadTail_.end());
  return lines;
}

}  // namespace framechat
