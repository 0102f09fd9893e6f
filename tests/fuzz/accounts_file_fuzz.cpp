// The accounts-file loader fed arbitrary files. Properties, beyond not crashing:
// - LoadAccounts on the decoded lines loads one record per whole group of five lines, each
//   record holding its group's lines, and stops only at an index line that StrToInt refuses;
// - a file that does not load completely loses no account: after Load and Save the file holds
//   the loaded records, then every line from the refused group on; a file that is not UTF-8 is
//   moved aside byte for byte;
// - the saved file loads again to the same records and the same kept lines, and saving that
//   gives the same bytes: a second start-up and close changes nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "accounts/accounts_file.h"
#include "base/errors.h"
#include "tests/fuzz/fuzz_check.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat {
namespace {

// One folder for the whole run, on tmpfs when there is one, since every input saves with fsync.
// Removed when the run ends.
class RunFolder {
 public:
  RunFolder() {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    path_ = base / ("framechat-accounts-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~RunFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& Folder() {
  static const RunFolder folder;
  return folder.path();
}

void EmptyFolder() {
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    std::filesystem::remove_all(entry.path());
  }
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::optional<int32_t> TryStrToInt(const std::string& text) {
  try {
    return StrToInt(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool SameRecords(const AccountTable& a, const AccountTable& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Account& x = a.at(i);
    const Account& y = b.at(i);
    if (x.index != y.index || x.name != y.name || x.pwd != y.pwd || x.ip != y.ip ||
        x.port != y.port) {
      return false;
    }
  }
  return true;
}

// LoadAccounts alone, on lines: how many groups load and whether it stopped at a refused index.
std::size_t CheckLoadAccounts(const Lines& lines) {
  AccountTable table;
  bool refused = false;
  try {
    LoadAccounts(lines, table);
  } catch (const Error& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::kConvert);
    refused = true;
  }
  const std::size_t groups = lines.size() / kLinesPerAccount;
  FUZZ_CHECK(table.size() <= groups);
  FUZZ_CHECK(refused == (table.size() < groups));
  if (refused) FUZZ_CHECK(!TryStrToInt(lines[table.size() * kLinesPerAccount]));
  // A loaded record binds nobody.
  for (std::size_t i = 0; i < table.size(); ++i) FUZZ_CHECK(table.at(i).boundTo == nullptr);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Account& a = table.at(i);
    const std::size_t first = i * kLinesPerAccount;
    FUZZ_CHECK(TryStrToInt(lines[first]) == a.index);
    FUZZ_CHECK(a.name == lines[first + 1]);
    FUZZ_CHECK(a.pwd == lines[first + 2]);
    FUZZ_CHECK(a.ip == lines[first + 3]);
    FUZZ_CHECK(a.port == lines[first + 4]);
  }
  return table.size();
}

}  // namespace
}  // namespace framechat

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace framechat;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<Lines> decoded;
  try {
    decoded = DecodeExchangeFile(bytes);
  } catch (const Error&) {
  }
  // The pure loader also sees what the bytes would give if they were text.
  const Lines lines = decoded ? *decoded : DecodeExchangeFile(DecodeUtf8Lossy(bytes));
  const std::size_t loaded = CheckLoadAccounts(lines);

  EmptyFolder();
  const std::filesystem::path path = Folder() / "zh.txt";
  WriteBytes(path, bytes);

  AccountTable table;
  AccountsFile store(path);
  std::optional<ErrorKind> failure;
  try {
    store.Load(table);
  } catch (const Error& e) {
    failure = e.kind();
  }

  Lines expectedSaved;
  if (!decoded) {
    // Not text: loaded nothing, and the file itself was moved aside unchanged.
    FUZZ_CHECK(failure == ErrorKind::kEncoding);
    FUZZ_CHECK(table.empty());
    FUZZ_CHECK(!std::filesystem::exists(path));
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      FUZZ_CHECK(entry.path().filename().string().starts_with("zh.txt.unread-"));
      FUZZ_CHECK(ReadBytes(entry.path()) == bytes);
      ++kept;
    }
    FUZZ_CHECK(kept == 1);
  } else {
    FUZZ_CHECK(table.size() == loaded);
    const bool complete = loaded == lines.size() / kLinesPerAccount;
    FUZZ_CHECK(failure == (complete ? std::nullopt : std::optional(ErrorKind::kConvert)));
    for (std::size_t i = 0; i < table.size(); ++i) {
      expectedSaved.push_back(std::to_string(table.at(i).index));
      for (std::size_t k = 1; k < kLinesPerAccount; ++k) {
        expectedSaved.push_back(lines[i * kLinesPerAccount + k]);
      }
    }
    // Lines that became no account are kept whole in one copy made before any save.
    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      if (!entry.path().filename().string().starts_with("zh.txt.damaged-")) continue;
      FUZZ_CHECK(ReadBytes(entry.path()) == bytes);
      ++copies;
    }
    FUZZ_CHECK(copies == (loaded * kLinesPerAccount == lines.size() ? 0u : 1u));
    // A complete load drops 1 to 4 lines after the last group; a partial one keeps the rest.
    if (!complete) {
      expectedSaved.insert(expectedSaved.end(),
                           lines.begin() + static_cast<std::ptrdiff_t>(loaded * kLinesPerAccount),
                           lines.end());
    }
  }

  store.Save(table);
  const std::string saved = ReadBytes(path);
  FUZZ_CHECK(DecodeExchangeFile(saved) == expectedSaved);

  // The next start-up reads what was saved, and its save writes the same bytes again.
  AccountTable again;
  AccountsFile next(path);
  std::optional<ErrorKind> againFailure;
  try {
    next.Load(again);
  } catch (const Error& e) {
    againFailure = e.kind();
  }
  FUZZ_CHECK(SameRecords(again, table));
  FUZZ_CHECK(againFailure == (failure == ErrorKind::kConvert ? failure : std::nullopt));
  next.Save(again);
  FUZZ_CHECK(ReadBytes(path) == saved);
  return 0;
}
