#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "accounts/account.h"
#include "base/mutex.h"
#include "transport/exchange_file.h"

// The accounts file "zh.txt": five lines per account (index, name, pwd, ip, port), read once at
// start-up and rewritten whole. A file that did not load completely never loses accounts to a
// later save: its unread lines are kept, either aside under a name that begins with the file's
// name, or in memory to be written back after the table.
namespace framechat {

inline constexpr std::size_t kLinesPerAccount = 5;

// Appends one record per whole group of five lines, in order; 1 to 4 lines after the last group
// are ignored, and fewer than five lines load nothing. A loaded record is bound to no
// connection. Throws ConvertError for an index line that StrToInt refuses: the groups before
// it stay appended, that record is not.
void LoadAccounts(const Lines& lines, AccountTable& table);

// Renames file aside, unchanged, to "<name>.unread-YYYYMMDD-HHMMSS" (local time of when) in its
// folder, adding "-1", "-2" and so on when that name is taken; an existing file is never
// replaced. Returns the new path. Throws Error(kFileRename) when the rename fails.
std::filesystem::path KeepUnreadFile(const std::filesystem::path& file,
                                     std::chrono::system_clock::time_point when);

// Copies file, byte for byte, to a new owner-only file "<name>.damaged-YYYYMMDD-HHMMSSZ" (UTC
// time of when) in its folder, adding "-1", "-2" and so on when that name is taken; an existing
// file is never replaced. Returns the copy's path. Throws Error(kFileRead) when the file cannot
// be read, Error(kFileCreate) when the copy cannot be written whole (nothing of it is left
// then); both with the system's error.
std::filesystem::path CopyDamagedFile(const std::filesystem::path& file,
                                      std::chrono::system_clock::time_point when);

// Owns the path of the accounts file and what a partial load left unread.
// REQUIRES: the table's lock around every call; SaveGrouped is handed it and releases it while
// it writes.
class AccountsFile {
 public:
  explicit AccountsFile(std::filesystem::path path);
  AccountsFile(const AccountsFile&) = delete;
  AccountsFile& operator=(const AccountsFile&) = delete;

  // Reads the file and appends its accounts to table (see LoadAccounts). Throws framechat::Error
  // with the kind of the failure:
  // - missing file: the plain FileOpenError; nothing is kept.
  // - the file exists but cannot be read (open or encoding error): it is renamed aside with
  //   KeepUnreadFile and the message names the copy; saves then write a new file. When even the
  //   rename fails, the message says so and every later Save refuses to replace the file.
  // - a bad index line: the lines from that group's first line to the end are kept and every
  //   later Save writes them after the table, and the whole file is copied aside
  //   (CopyDamagedFile); the message says from which line (1-based) and where the copy is.
  // Lines that make no account without an error (1 to 4 after the last whole group, or a file
  // of fewer than five lines) are not loaded and no save writes them back, so the whole file
  // is copied aside and the returned text says which lines, how many accounts were loaded and
  // where the copy is. It is empty when every line became an account (an empty file too). When
  // a copy cannot be made, every later Save refuses to replace the file, and the text says so.
  std::string Load(AccountTable& table);

  // Replaces the file, all or nothing, with five lines per record in table order followed by
  // the lines a partial load kept. Throws FileCreateError or WriteError from the exchange file
  // writer, or Error(kFileCreate) when an unread file could not be set aside.
  void Save(const AccountTable& table) const;

  // The lines Save would write, so that the writing can happen without the server's lock.
  // Throws like Save when an unread file could not be set aside.
  Lines Snapshot(const AccountTable& table) const;
  // Replaces the file with lines from Snapshot, all or nothing. Needs no lock of the table.
  void Write(const Lines& lines) const;

  // Group commit: returns once the table as it is now has reached the disk. The table is
  // copied with tableLock held, and it is released while the file is written (a large table
  // takes milliseconds to write and flush); whoever writes next takes a fresh copy, so one
  // write serves every change made before it, and an older copy never replaces a newer one.
  // Held again on return, also when the save throws. Lock order: the save lock, then
  // tableLock, the lock that guards table.
  void SaveGrouped(const AccountTable& table, Mutex& tableLock) REQUIRES(tableLock);

  const std::filesystem::path& path() const { return path_; }

 private:
  // CopyDamagedFile for the file, or saveRefusal_ when that fails; the sentence to report.
  std::string KeepWholeCopy();

  std::filesystem::path path_;
  Lines unreadTail_;         // lines a bad index line left unread, written after the table
  std::string saveRefusal_;  // when not empty, why Save must not replace the file

  // Used by SaveGrouped only, with the table's lock held (which this class cannot name).
  uint64_t changeCount_ = 0;
  Mutex saveLock_;
  uint64_t savedCount_ GUARDED_BY(saveLock_) = 0;
};

}  // namespace framechat
