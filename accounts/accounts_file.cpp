/*
 * Turns the lines of the accounts file into table records, five at a time, and writes the table
 * back as one whole file. Load decides what later saves may do: it fills unreadTail_ with lines to
 * be written after the table, and saveRefusal_ when the file on disk must stay as it is. Save and
 * SaveGrouped both go through Snapshot, which applies the two, and then Write, so Load has to run
 * before the first save. SaveGrouped adds a count of changes, which lets callers waiting for the
 * disk share one write.
 */
#include "accounts/accounts_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "accounts/log_events.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/int_text.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "transport/texts.h"

namespace framechat {
namespace {

// Why a copy of the accounts file could not be made: "Cannot <what> "<file>": <reason>".
Error CopyFailure(ErrorKind kind, const char* what, const std::filesystem::path& file, int err) {
  return Error(kind,
               std::string("Cannot ") + what + " \"" + FullPath(file) + "\": " + std::strerror(err),
               err);
}

// The message of a failure followed by one more sentence.
std::string WithSentence(std::string message, const std::string& sentence) {
  // A message that already ends in a full stop gets no second one.
  if (!message.empty() && message.back() != '.') message += '.';
  return message + " " + sentence;
}

// Renames without ever replacing an existing target. Returns 0 or an errno value.
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean the flag is not supported here; any other, EEXIST above all, is the
  // caller's answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse to replace; checking first is the next best thing, since
  // only this server writes beside the accounts file.
  std::error_code ignored;
  // symlink_status does not follow links, so a link pointing nowhere still counts as a taken name.
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ignored))) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The file's bytes as they are on disk, or nothing when it cannot be read.
std::optional<std::string> FileBytes(const std::filesystem::path& file) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging
  // start-up.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The 1-based number of the first line that is not UTF-8, or 0.
std::size_t FirstLineNotUtf8(std::string_view bytes) {
  std::size_t line = 1;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    // On a last line without a newline, end is npos and substr takes all that is left.
    if (!IsValidUtf8(bytes.substr(0, end))) return line;
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    ++line;
  }
  return 0;
}

// A line of the file as a message shows it: a long one is cut, between characters.
std::string Shown(const std::string& line) {
  constexpr std::size_t kMost = 64;
  if (line.size() <= kMost) return line;
  // line[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut lies
  // inside a character and moves back: for a three-byte character at bytes 63 to 65, cut goes from
  // 64 to 63 and the whole character is dropped.
  std::size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "...";
}

std::string AccountsLoaded(std::size_t count) {
  if (count == 0) return "no account was loaded";
  return std::to_string(count) + (count == 1 ? " account was" : " accounts were") + " loaded";
}

// "Line 7" or "Lines 6 to 9", numbered from 1.
std::string LineRange(std::size_t first, std::size_t last) {
  if (first == last) return "Line " + std::to_string(first);
  return "Lines " + std::to_string(first) + " to " + std::to_string(last);
}

// Writes bytes to a new owner-only file, never replacing one, and makes it durable. Returns 0
// or an errno value; a file left in part is removed.
int WriteNewFile(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes a taken name fail with EEXIST, which CopyDamagedFile answers by trying the next
  // name.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return errno;
  int err = 0;
  while (err == 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and sets no error is reported as a full disk; otherwise the
      // loop could spin forever.
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Success is reported only after the flush and the close, because a write error may surface as
  // late as either of them.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = fd.Close();
  if (err != 0) {
    fd.Reset();
    ::unlink(path.c_str());
    return err;
  }
  // Flushing the folder makes the new name itself durable. A bare file name has an empty parent
  // path, which stands for the current folder.
  Fd folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.get());  // the copy is whole either way
  return 0;
}

}  // namespace

std::filesystem::path CopyDamagedFile(const std::filesystem::path& file,
                                      std::chrono::system_clock::time_point when) {
  const std::optional<std::string> bytes = FileBytes(file);
  if (!bytes) {
    const int err = errno;
    throw CopyFailure(ErrorKind::kFileRead, "read", file, err);
  }
  const std::string base =
      file.filename().string() + texts::kDamagedCopyMark + TimeText(when, "%Y%m%d-%H%M%SZ");
  // The time is fixed before the loop, so only the counter changes between tries: no suffix first,
  // then "-1", "-2". Only EEXIST leads to another try; any other error would fail again under each
  // name.
  for (unsigned counter = 0;; ++counter) {
    std::filesystem::path target = file;
    target.replace_filename(counter == 0 ? base : base + "-" + std::to_string(counter));
    const int err = WriteNewFile(target, *bytes);
    if (err == 0) return target;
    if (err != EEXIST) {
      throw CopyFailure(ErrorKind::kFileCreate, "create", target, err);
    }
  }
}

void LoadAccounts(const Lines& lines, AccountTable& table) {
  // The division drops a remainder: 12 lines give 2 groups, and the last two lines are left for
  // Load to report.
  const std::size_t groups = lines.size() / kLinesPerAccount;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * kLinesPerAccount;
    Account record;
    // Converted before Append, so a refused number leaves the table with exactly the groups before
    // it. Load relies on that to work out where reading stopped.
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
  const std::string base = file.filename().string() + texts::kKeptCopyMark +
                           TimeText(when, "%Y%m%d-%H%M%S", TimeZone::kLocal);
  for (unsigned counter = 0;; ++counter) {
    std::filesystem::path target = file;
    target.replace_filename(counter == 0 ? base : base + "-" + std::to_string(counter));
    const int err = RenameNoReplace(file, target);
    if (err == 0) return target;
    if (err != EEXIST) {
      throw CopyFailure(ErrorKind::kFileRename, "rename", file, err);
    }
  }
}

AccountsFile::AccountsFile(std::filesystem::path path) : path_(std::move(path)) {}

// Copies what is on disk now, so it must run before a save replaces the file. A failed copy does
// not throw: it sets saveRefusal_, which makes Snapshot refuse from then on, and the returned
// sentence tells the operator.
std::string AccountsFile::KeepWholeCopy() {
  try {
    const auto copy = CopyDamagedFile(path_, std::chrono::system_clock::now());
    return "The whole file was copied to \"" + FullPath(copy) + "\" before any save.";
  } catch (const Error& failure) {
    const std::string reason = std::strerror(failure.systemError());
    saveRefusal_ = "Lines of it that are no account could not be copied aside (" + reason +
                   "), so it is left as it is.";
    return "It could not be copied aside (" + reason +
           "), so the server will not write over it: registrations are refused until it is "
           "mended.";
  }
}

std::string AccountsFile::Load(AccountTable& table) {
  unreadTail_.clear();
  saveRefusal_.clear();

  Lines lines;
  try {
    lines = ReadExchangeFile(path_);
  } catch (const Error& failure) {
    std::error_code ignored;
    // With nothing at the path there is nothing to protect, so the original error passes on and
    // saves stay allowed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ignored))) throw;
    std::string what = failure.what();
    if (failure.kind() == ErrorKind::kEncoding) {
      const std::optional<std::string> bytes = FileBytes(path_);
      // Searches the raw bytes again for the line number. 0 means no such line was found or the
      // file could not be read, and the message then leaves the number out.
      const std::size_t line = bytes ? FirstLineNotUtf8(*bytes) : 0;
      what =
          "\"" + FullPath(path_) + "\" is not UTF-8 text" +
          (line ? " (line " + std::to_string(line) + " holds bytes that are not)" : std::string()) +
          ", so no account was loaded.";
    }
    // The file is there but its accounts are not in memory: move it out of the way of the
    // saves to come, so that they cannot write over it.
    std::string sentence;
    try {
      const auto kept = KeepUnreadFile(path_, std::chrono::system_clock::now());
      sentence = "The file was moved aside unchanged to \"" + FullPath(kept) +
                 "\"; the next save writes a new one.";
    } catch (const Error& renameFailure) {
      const std::string reason = std::strerror(renameFailure.systemError());
      saveRefusal_ = "It was not read at start-up and could not be moved aside (" + reason +
                     "), so it is left as it is.";
      sentence = "It could not be moved aside either (" + reason +
                 "), so the server will not write over it.";
    }
    throw Error(failure.kind(), WithSentence(what, sentence));
  }

  const std::size_t before = table.size();
  try {
    LoadAccounts(lines, table);
  } catch (const Error& failure) {
    if (failure.kind() != ErrorKind::kConvert) throw;
    const std::size_t loaded = table.size() - before;
    const std::size_t firstUnread = loaded * kLinesPerAccount;
    unreadTail_.assign(lines.begin() + static_cast<std::ptrdiff_t>(firstUnread), lines.end());
    const std::string copied = KeepWholeCopy();
    throw Error(failure.kind(), "Line " + std::to_string(firstUnread + 1) + " of \"" +
                                    FullPath(path_) + "\" should be an account's number but is \"" +
                                    Shown(lines[firstUnread]) + "\", so " + AccountsLoaded(loaded) +
                                    " and the lines from line " + std::to_string(firstUnread + 1) +
                                    " on are kept after the accounts in every save. " + copied);
  }
  const std::size_t loaded = table.size() - before;
  const std::size_t whole = loaded * kLinesPerAccount;
  if (whole == lines.size()) return {};
  // Those lines make no account and no save writes them back, so the file is kept whole.
  return LineRange(whole + 1, lines.size()) + " of \"" + FullPath(path_) + "\" " +
         (lines.size() - whole == 1 ? "makes" : "make") +
         " no whole account (each account takes five lines), so " +
         (lines.size() - whole == 1 ? "it was" : "they were") + " not loaded; " +
         AccountsLoaded(loaded) + ". " + KeepWholeCopy();
}

void AccountsFile::Save(const AccountTable& table) const { Write(Snapshot(table)); }

void AccountsFile::Write(const Lines& lines) const { WriteExchangeFileAtomic(path_, lines); }

void AccountsFile::SaveGrouped(const AccountTable& table, Mutex& tableLock) {
  // Counted under tableLock, so the caller's change must already be in the table, made under this
  // same hold of the lock.
  const uint64_t wanted = ++changeCount_;
  // Taken again last, once the save lock is released.
  MutexUnlock unlocked(tableLock);
  // Waiting here with tableLock held would deadlock with a writer that holds saveLock_ and needs
  // tableLock for its copy.
  MutexLock saving(saveLock_);
  // With changes 2 and 3 waiting behind the write of 1, the next writer copies the table at count
  // 3, and the other finds 3 saved and returns.
  if (savedCount_ >= wanted) return;
  Lines lines;
  uint64_t count = 0;
  {
    MutexLock copying(tableLock);
    lines = Snapshot(table);
    // Read under the same hold as the copy, so it covers exactly the changes the copy contains.
    count = changeCount_;
  }
  LoggedSave(path_, [&] { Write(lines); });
  // Not reached when the write throws, so the next waiting caller writes again instead of taking
  // the change as saved.
  savedCount_ = count;
}

// The order of the five fields must match LoadAccounts. The kept tail starts at a group's first
// line, so it stays aligned to groups of five however many accounts precede it.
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
