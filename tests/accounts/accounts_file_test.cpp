#include "accounts/accounts_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "harness/temp_folder.h"

namespace framechat {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp replaces the X characters in the string itself, so pattern must be writable and holds
  // the real folder name afterwards.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "framechat-accounts-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // A test may have taken permissions away, and removal needs them on the folder. Both calls use
    // the error_code forms because an exception leaving a destructor would end the test program.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ASSERT_TRUE returns from this function only, so after a failed write the calling test is marked
// as failed but runs on. Binary mode keeps the CR LF pairs and odd bytes as given.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

using harness::ReadFile;

// The file as the server writes one, built here without the exchange file writer.
std::string FileBytes(const Lines& lines) {
  // The byte order mark comes first and every line ends in CR LF, the last one too. No lines at
  // all therefore give a file of three bytes.
  std::string bytes = "\xEF\xBB\xBF";
  for (const auto& line : lines) bytes += line + "\r\n";
  return bytes;
}

std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted. A name sorts before longer names that
  // begin with it, which puts "zh.txt" ahead of its copies.
  std::sort(names.begin(), names.end());
  return names;
}

// "zh.txt.unread-" followed by YYYYMMDD-HHMMSS.
bool IsStampedName(const std::string& name) {
  const std::string prefix = "zh.txt.unread-";
  // A 9 in this pattern stands for any digit, and the dash must match itself. A name with "-1"
  // after the stamp fails on its length.
  const std::string digits = "99999999-999999";
  if (name.size() != prefix.size() + digits.size() || !name.starts_with(prefix)) return false;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = name[prefix.size() + i];
    // isdigit is undefined for negative values other than EOF, which a plain char above 0x7F may
    // be, hence the cast.
    if (digits[i] == '9' ? !std::isdigit(static_cast<unsigned char>(c)) : c != '-') return false;
  }
  return true;
}

// The tuple holds references into the account, so it must not outlive it. boundTo is left out
// because it is not part of the file.
auto Fields(const Account& a) { return std::tie(a.index, a.name, a.pwd, a.ip, a.port); }

void ExpectTable(const AccountTable& table, const std::vector<Account>& expected) {
  // The sizes are asserted, not just expected, so that at(i) below stays within the table. The
  // order of the records counts as well.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(Fields(table.at(i)), Fields(expected[i]));
  }
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// kAnn and kBob are the five file lines of the same accounts that kAnnRecord and kBobRecord hold
// as loaded records; a change to one form needs the same change in the other.
const Lines kAnn = {"1", "ann", "pw1", "10.0.0.1", "5000"};
const Lines kBob = {"2", "bob", "pw2", "10.0.0.2", "5001"};
const Account kAnnRecord{.index = 1, .name = "ann", .pwd = "pw1", .ip = "10.0.0.1", .port = "5000"};
const Account kBobRecord{.index = 2, .name = "bob", .pwd = "pw2", .ip = "10.0.0.2", .port = "5001"};

// Each row drives two tests, one on the parser alone and one on a full load and save. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct LoadCase {
  std::string name;
  Lines file;
  std::vector<Account> accounts;
  std::string error;  // message of LoadAccounts, empty when it succeeds
  Lines saved;        // what the next save writes
};

const LoadCase kLoadCases[] = {
    {"TwelveLinesLoadTwoAccountsAndTheLastTwoAreDropped",
     Concat({kAnn, kBob, {"3", "cid"}}),
     {kAnnRecord, kBobRecord},
     "",
     Concat({kAnn, kBob})},
    {"FourLinesLoadNothing", {"1", "ann", "pw1", "10.0.0.1"}, {}, "", {}},
    {"EmptyFileLoadsNothing", {}, {}, "", {}},
    {"SixthLineNotANumberLoadsTheFirstAccountOnly",
     Concat({kAnn, {"two", "bob", "pw2", "10.0.0.2", "5001", "3"}}),
     {kAnnRecord},
     "'two' is not a valid integer value",
     Concat({kAnn, {"two", "bob", "pw2", "10.0.0.2", "5001", "3"}})},
    {"NegativeIndexRoundTrips",
     {"-5", "ann", "pw1", "10.0.0.1", "5000"},
     {{.index = -5, .name = "ann", .pwd = "pw1", .ip = "10.0.0.1", .port = "5000"}},
     "",
     {"-5", "ann", "pw1", "10.0.0.1", "5000"}},
    {"DuplicateNamesAndIndexesStay",
     {"3", "ann", "a", "", "", "3", "ann", "b", "", ""},
     {{.index = 3, .name = "ann", .pwd = "a", .ip = "", .port = ""},
      {.index = 3, .name = "ann", .pwd = "b", .ip = "", .port = ""}},
     "",
     {"3", "ann", "a", "", "", "3", "ann", "b", "", ""}},
    {"HexIndexLoadsAsItsValueAndSavesInDecimal",
     {"$10", "ann", "pw1", "10.0.0.1", "5000"},
     {{.index = 16, .name = "ann", .pwd = "pw1", .ip = "10.0.0.1", .port = "5000"}},
     "",
     {"16", "ann", "pw1", "10.0.0.1", "5000"}},
    {"FieldsAreTakenAsTheyStand",
     {"1", " Ann ", "", "", "\t"},
     {{.index = 1, .name = " Ann ", .pwd = "", .ip = "", .port = "\t"}},
     "",
     {"1", " Ann ", "", "", "\t"}},
};

class LoadCaseTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadCaseTest, LoadAccountsAppendsTheWholeGroups) {
  const LoadCase& c = GetParam();
  AccountTable table;
  if (c.error.empty()) {
    LoadAccounts(c.file, table);
  } else {
    // LoadAccounts adds accounts as it goes, so those before the bad index are still in the table
    // after the throw. That is why the table is compared on both paths.
    try {
      LoadAccounts(c.file, table);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kConvert);
      EXPECT_STREQ(e.what(), c.error.c_str());
    }
  }
  ExpectTable(table, c.accounts);
  // A loaded record speaks for nobody until its owner logs in again.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table.at(i).boundTo, nullptr) << i;
}

TEST_P(LoadCaseTest, NextSaveWritesTheseLines) {
  const LoadCase& c = GetParam();
  TempFolder folder;
  const fs::path path = folder.path() / "zh.txt";
  WriteBytes(path, FileBytes(c.file));

  AccountsFile file(path);
  AccountTable table;
  try {
    file.Load(table);
    // Reached when Load did not throw, which is right only for rows that expect no error.
    EXPECT_TRUE(c.error.empty()) << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kConvert);
    // AccountsFile reports the same kind of error as the parser but with its own wording, so the
    // row's message is not compared here.
    EXPECT_TRUE(!c.error.empty() &&
                std::string(e.what()).find("should be an account's number") != std::string::npos)
        << e.what();
  }
  ExpectTable(table, c.accounts);

  // Saving must work after a failed conversion too, with the same AccountsFile object, since that
  // object carries the unread lines from Load to Save.
  file.Save(table);
  EXPECT_EQ(ReadExchangeFile(path), c.saved);
}

INSTANTIATE_TEST_SUITE_P(Files, LoadCaseTest, testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return info.param.name; });

class AccountsFileTest : public testing::Test {
 protected:
  fs::path ZhPath() const { return folder_.path() / "zh.txt"; }

  // The one file beside zh.txt whose name marks it as a kept unread copy.
  fs::path KeptCopy() const {
    // With no match the returned path is empty, and with several it is the last in sorted order;
    // either way the test is already marked as failed.
    fs::path found;
    for (const auto& name : NamesIn(folder_.path())) {
      if (name.starts_with("zh.txt.unread-")) {
        EXPECT_TRUE(found.empty()) << "more than one kept copy";
        found = folder_.path() / name;
      }
    }
    EXPECT_FALSE(found.empty()) << "no kept copy";
    return found;
  }

  // The one copy of a damaged file beside zh.txt.
  fs::path DamagedCopy() const {
    // Unlike a file moved aside as unread, a damaged one is copied, so zh.txt itself is still in
    // place beside this copy.
    fs::path found;
    for (const auto& name : NamesIn(folder_.path())) {
      if (name.starts_with("zh.txt.damaged-")) {
        EXPECT_TRUE(found.empty()) << "more than one copy";
        found = folder_.path() / name;
      }
    }
    EXPECT_FALSE(found.empty()) << "no copy";
    return found;
  }

  TempFolder folder_;
  AccountTable table_;
};

// Loads and returns the error that Load reports.
Error LoadError(AccountsFile& file, AccountTable& table) {
  try {
    file.Load(table);
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "Load reported no error";
  return Error(ErrorKind::kFileOpen, "no error reported");
}

TEST_F(AccountsFileTest, UnreadLinesAfterABadIndexSurviveSavesAndRestarts) {
  const Lines unread = {"one", "bob", "pw2", "10.0.0.2", "5001", "3", "cid", "pw3", "", "", "tail"};
  WriteBytes(ZhPath(), FileBytes(Concat({kAnn, unread})));

  AccountsFile file(ZhPath());
  Error error = LoadError(file, table_);
  EXPECT_EQ(error.kind(), ErrorKind::kConvert);
  const fs::path copy = DamagedCopy();
  EXPECT_STREQ(error.what(), ("Line 6 of \"" + FullPath(ZhPath()) +
                              "\" should be an account's number but is \"one\", so 1 account "
                              "was loaded and the lines from line 6 on are kept after the "
                              "accounts in every save. The whole file was copied to \"" +
                              FullPath(copy) + "\" before any save.")
                                 .c_str());
  EXPECT_EQ(ReadFile(copy), FileBytes(Concat({kAnn, unread})));
  ExpectTable(table_, {kAnnRecord});

  const Lines dan = {"2", "dan", "pw4", "10.0.0.4", "5004"};
  table_.Append({.index = 2, .name = "dan", .pwd = "pw4", .ip = "10.0.0.4", .port = "5004"});
  file.Save(table_);
  EXPECT_EQ(ReadExchangeFile(ZhPath()), Concat({kAnn, dan, unread}));

  // The next start-up loads the registered account too and keeps the same lines again.
  AccountsFile restarted(ZhPath());
  AccountTable table;
  error = LoadError(restarted, table);
  EXPECT_EQ(error.kind(), ErrorKind::kConvert);
  EXPECT_NE(std::string(error.what()).find("from line 11 on"), std::string::npos) << error.what();
  fs::remove(copy);
  EXPECT_EQ(ReadFile(DamagedCopy()), FileBytes(Concat({kAnn, dan, unread})));
  EXPECT_EQ(table.size(), 2u);
  restarted.Save(table);
  EXPECT_EQ(ReadExchangeFile(ZhPath()), Concat({kAnn, dan, unread}));
}

TEST_F(AccountsFileTest, UndecodableFileIsMovedAsideByteForByte) {
  const std::string bytes =
      "\xEF\xBB\xBF"
      "1\r\nann\r\n\xC3\x28\r\n10.0.0.1\r\n5000\r\n";
  WriteBytes(ZhPath(), bytes);

  AccountsFile file(ZhPath());
  const Error error = LoadError(file, table_);
  const fs::path kept = KeptCopy();
  EXPECT_EQ(error.kind(), ErrorKind::kEncoding);
  EXPECT_STREQ(error.what(),
               ("\"" + FullPath(ZhPath()) +
                "\" is not UTF-8 text (line 3 holds bytes that are not), so no account was "
                "loaded. The file was moved aside unchanged to \"" +
                FullPath(kept) + "\"; the next save writes a new one.")
                   .c_str());
  EXPECT_TRUE(IsStampedName(kept.filename().string())) << kept;
  EXPECT_EQ(ReadFile(kept), bytes);
  EXPECT_TRUE(table_.empty());

  table_.Append(kBobRecord);
  file.Save(table_);
  EXPECT_EQ(ReadExchangeFile(ZhPath()), kBob);
  EXPECT_EQ(ReadFile(kept), bytes);
}

TEST_F(AccountsFileTest, UnreadableFileIsMovedAside) {
  if (getuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const std::string bytes = FileBytes(kAnn);
  WriteBytes(ZhPath(), bytes);
  fs::permissions(ZhPath(), fs::perms::none);

  AccountsFile file(ZhPath());
  const Error error = LoadError(file, table_);
  const fs::path kept = KeptCopy();
  EXPECT_EQ(error.kind(), ErrorKind::kFileOpen);
  EXPECT_STREQ(error.what(), ("Cannot open file \"" + FullPath(ZhPath()) +
                              "\". Permission denied. The file was moved aside unchanged to \"" +
                              FullPath(kept) + "\"; the next save writes a new one.")
                                 .c_str());

  file.Save(table_);
  EXPECT_EQ(ReadExchangeFile(ZhPath()), Lines{});
  fs::permissions(kept, fs::perms::owner_read);
  EXPECT_EQ(ReadFile(kept), bytes);
}

TEST_F(AccountsFileTest, KeptCopyNeverReplacesAnEarlierOne) {
  const auto when = std::chrono::system_clock::now();
  WriteBytes(ZhPath(), "first");
  const fs::path first = KeepUnreadFile(ZhPath(), when);
  WriteBytes(ZhPath(), "second");
  const fs::path second = KeepUnreadFile(ZhPath(), when);

  EXPECT_EQ(second.filename().string(), first.filename().string() + "-1");
  EXPECT_EQ(ReadFile(first), "first");
  EXPECT_EQ(ReadFile(second), "second");
  EXPECT_FALSE(fs::exists(ZhPath()));
}

// A name so long that no longer name fits beside it makes the rename fail, even for root.
TEST_F(AccountsFileTest, FileThatCannotBeMovedAsideIsNeverWrittenOver) {
  const fs::path path = folder_.path() / std::string(250, 'z');
  const std::string bytes = "1\r\nann\r\n\xFF\r\n";
  WriteBytes(path, bytes);

  AccountsFile file(path);
  const Error error = LoadError(file, table_);
  EXPECT_EQ(error.kind(), ErrorKind::kEncoding);
  EXPECT_EQ(std::string(error.what()),
            "\"" + FullPath(path) +
                "\" is not UTF-8 text (line 3 holds bytes that are not), so no account was "
                "loaded. It could not be moved aside either (File name too long), so the server "
                "will not write over it.");

  table_.Append(kBobRecord);
  try {
    file.Save(table_);
    ADD_FAILURE() << "Save wrote over a file that was not read";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
    EXPECT_STREQ(e.what(), ("Cannot create file \"" + FullPath(path) +
                            "\". It was not read at start-up and could not be moved aside (File "
                            "name too long), so it is left as it is.")
                               .c_str());
  }
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(NamesIn(folder_.path()), std::vector<std::string>{path.filename().string()});
}

// Lines that make no account are no error, but the first save would drop them: the whole file
// is copied aside first, and the operator is told which lines and where the copy is.
TEST_F(AccountsFileTest, LinesThatMakeNoAccountAreReportedAndTheWholeFileIsCopiedFirst) {
  const struct {
    const char* name;
    Lines file;
    std::string note;  // after "<path>", empty when nothing is reported
  } cases[] = {
      {"a record cut short after a whole one", Concat({kAnn, {"2", "half"}}),
       "Lines 6 to 7 of \"{path}\" make no whole account (each account takes five lines), so "
       "they were not loaded; 1 account was loaded. The whole file was copied to \"{copy}\" "
       "before any save."},
      {"four lines",
       {"1", "ann", "pw1", "10.0.0.1"},
       "Lines 1 to 4 of \"{path}\" make no whole account (each account takes five lines), so "
       "they were not loaded; no account was loaded. The whole file was copied to \"{copy}\" "
       "before any save."},
      {"one line after two records", Concat({kAnn, kBob, {"3"}}),
       "Line 11 of \"{path}\" makes no whole account (each account takes five lines), so it was "
       "not loaded; 2 accounts were loaded. The whole file was copied to \"{copy}\" before any "
       "save."},
      {"whole records", Concat({kAnn, kBob}), ""},
      {"an empty file", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path path = folder.path() / "zh.txt";
    const std::string bytes = FileBytes(c.file);
    WriteBytes(path, bytes);
    AccountsFile file(path);
    AccountTable table;
    const std::string note = file.Load(table);
    std::vector<std::string> names = NamesIn(folder.path());
    if (c.note.empty()) {
      EXPECT_EQ(note, "");
      EXPECT_EQ(names, std::vector<std::string>{"zh.txt"});
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    const fs::path copy = folder.path() / names[1];
    std::string expected = c.note;
    expected.replace(expected.find("{path}"), 6, FullPath(path));
    expected.replace(expected.find("{copy}"), 6, FullPath(copy));
    EXPECT_EQ(note, expected);
    EXPECT_TRUE(names[1].starts_with("zh.txt.damaged-")) << names[1];
    EXPECT_EQ(ReadFile(copy), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The save drops those lines by design; the copy keeps them.
    file.Save(table);
    EXPECT_EQ(ReadFile(copy), bytes);
  }
}

// When no copy can be made, nothing may write over the lines that only the file still holds.
TEST_F(AccountsFileTest, AFileWhoseCopyCannotBeMadeIsNeverWrittenOver) {
  const fs::path path = folder_.path() / std::string(250, 'z');
  const std::string bytes = FileBytes(Concat({kAnn, {"2", "half"}}));
  WriteBytes(path, bytes);
  AccountsFile file(path);
  const std::string note = file.Load(table_);
  EXPECT_NE(note.find("It could not be copied aside (File name too long), so the server will not "
                      "write over it"),
            std::string::npos)
      << note;
  EXPECT_THROW(file.Save(table_), Error);
  EXPECT_EQ(ReadFile(path), bytes);
}

TEST_F(AccountsFileTest, MissingFileIsAPlainOpenErrorAndTheNextSaveCreatesIt) {
  AccountsFile file(ZhPath());
  const Error error = LoadError(file, table_);
  EXPECT_EQ(error.kind(), ErrorKind::kFileOpen);
  EXPECT_STREQ(
      error.what(),
      ("Cannot open file \"" + FullPath(ZhPath()) + "\". No such file or directory").c_str());
  EXPECT_TRUE(NamesIn(folder_.path()).empty());

  file.Save(table_);
  EXPECT_EQ(ReadFile(ZhPath()), "\xEF\xBB\xBF");
}

TEST_F(AccountsFileTest, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
  WriteBytes(ZhPath(), FileBytes(Concat({kAnn, kBob})));
  AccountsFile file(ZhPath());
  file.Load(table_);
  table_.Append({.index = -7, .name = "cid", .pwd = "pw3", .ip = "10.0.0.3", .port = "5003"});

  file.Save(table_);
  EXPECT_EQ(ReadFile(ZhPath()),
            FileBytes(Concat({kAnn, kBob, {"-7", "cid", "pw3", "10.0.0.3", "5003"}})));
  EXPECT_EQ(NamesIn(folder_.path()), std::vector<std::string>{"zh.txt"});
}

}  // namespace
}  // namespace framechat
