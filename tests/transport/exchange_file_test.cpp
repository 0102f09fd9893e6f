/*
 * Checks the exchange file from its bytes up to its behaviour on disk: encoding and decoding
 * lines, reading, plain writing, atomic writing, and the Fd type that owns descriptors. The format
 * tests work in memory, and the rest run in a fresh folder made by the fixture for each test.
 * Files are prepared and inspected with raw helpers, so a fault shared by the reader and the
 * writer cannot hide itself. Most failure tests check the kind of Error and then what remained on
 * disk.
 */
#include "transport/exchange_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/errors.h"
#include "base/fd.h"
#include "base/temp_file.h"
#include "harness/temp_folder.h"
#include "transport/texts.h"

namespace framechat {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kBom = "\xEF\xBB\xBF";

using harness::ReadFile;

// Writes exactly these bytes, without the mark or line ends that WriteExchangeFile adds.
// Truncating matters because some tests write the same name repeatedly.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

class ExchangeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "framechat-xf-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // A folder without owner rights could not be emptied, so they are added first. Errors are
    // ignored because a failed clean-up says nothing about the code under test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  // Names in the folder that start with the temporary prefix.
  int TempFiles() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // rfind with position 0 can match at the start only, which makes it a prefix test.
      if (entry.path().filename().string().rfind(texts::kTempPrefix, 0) == 0) ++count;
    }
    return count;
  }
  fs::path dir_;
};

// ---- Byte format ---------------------------------------------------------------------------

TEST(ExchangeFormat, Encode) {
  // No lines give the mark alone, while one empty line gives the mark and a line end, so the two
  // can be told apart when read back.
  EXPECT_EQ(EncodeExchangeFile({}), kBom);
  // The literal is split after the mark because a hex escape takes all hex digits that follow, and
  // "\xBFa" would swallow the a.
  EXPECT_EQ(EncodeExchangeFile({"a", "b"}),
            "\xEF\xBB\xBF"
            "a\r\nb\r\n");
  // 3 bytes of mark plus two lines of 1 + 2 bytes.
  EXPECT_EQ(EncodeExchangeFile({"a", "b"}).size(), 9u);
  EXPECT_EQ(EncodeExchangeFile({""}), kBom + "\r\n");
  // Nine characters of three bytes are 27, plus 3 for the mark and 2 for the line end.
  EXPECT_EQ(EncodeExchangeFile({"与服务器连接成功！"}).size(), 32u);  // the heartbeat reply file
  // A line that is not UTF-8 goes out as U+FFFD, so the file always reads back.
  EXPECT_EQ(EncodeExchangeFile({"a\xFF"}), kBom + "a\xEF\xBF\xBD\r\n");
}

// Raw bytes and the lines they must decode to.
struct ReadCase {
  std::string bytes;
  Lines lines;
};

// The reading rules, used for decoding bytes and for reading them from a file alike.
const std::vector<ReadCase> kReadCases = {
    {"", {}},
    {kBom, {}},
    {"a\r\nb", {"a", "b"}},
    {"a\r\nb\r\n", {"a", "b"}},
    {"a\rb", {"a", "b"}},
    {"a\nb", {"a", "b"}},
    {kBom + "a\r\nb\r\n", {"a", "b"}},
    {"a\n\nb", {"a", "", "b"}},
    {"a\n\rb", {"a", "", "b"}},
    {"a\r\n\r\n", {"a", ""}},
    {"a\r", {"a"}},
    {"a\n", {"a"}},
    {"\r\n", {""}},
    {"\r\r\n", {"", ""}},
    {"\n\n", {"", ""}},
    {"a", {"a"}},
    {kBom + kBom + "x\r\n", {"\xEF\xBB\xBFx"}},
    {"x" + kBom, {"x\xEF\xBB\xBF"}},
    {"a\0b\r\n  \r\n\tz \r\n"s, {"a\0b"s, "  ", "\tz "}},
    {"所有人\r\n", {"所有人"}},
};

TEST(ExchangeFormat, DecodeTable) {
  const std::vector<ReadCase>& cases = kReadCases;
  // CR LF is one line end but LF CR is two, so "a\n\rb" has an empty line in the middle. A line
  // end closes a line without opening another: "a\n" is one line. One leading mark is dropped; a
  // second, or one further on, is text.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeExchangeFile(c.bytes), c.lines) << "bytes: [" << c.bytes << "]";
  }
}

TEST(ExchangeFormat, StrictUtf8) {
  // Besides the encodings named beside them, the cases are a bad byte after a good line, an
  // overlong form (C0 80), a surrogate (ED A0 80) and a three-byte character cut after two. The s
  // suffix keeps the NUL bytes that a plain literal would end at.
  for (const std::string& bytes :
       {"ok\r\nbad\xFF\r\n"s, "\xC0\x80"s, "\xED\xA0\x80"s, "a\r\n\xE4\xBD"s,
        "\xFF\xFE"
        "a\0\r\0\n\0"s,           // UTF-16 LE with its byte order mark
        "\xFE\xFF\0a\0\r\0\n"s,   // UTF-16 BE
        "\xC4\xE3\xBA\xC3\r\n"s,  // GBK
        "\xEF\xBB"s}) {           // a cut byte order mark
    try {
      DecodeExchangeFile(bytes);
      // Reached only when nothing was thrown. The same pattern recurs below; without this line a
      // call that wrongly succeeds would pass unnoticed.
      ADD_FAILURE() << "decoded: [" << bytes << "]";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kEncoding);
      EXPECT_STREQ(
          e.what(),
          "No mapping for the Unicode character exists in the target multi-byte code page");
    }
  }
}

TEST(ExchangeFormat, LineAt) {
  const Lines lines{"a", "b"};
  EXPECT_EQ(LineAt(lines, 0), "a");
  EXPECT_EQ(LineAt(lines, 1), "b");
  try {
    // The message carries the index asked for, 3, not the size of the list.
    LineAt(lines, 3);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kListIndex);
    EXPECT_STREQ(e.what(), "List index out of bounds (3)");
  }
  // With no lines, even index 0 is out of range.
  EXPECT_THROW(LineAt({}, 0), Error);
}

// ---- Reading -------------------------------------------------------------------------------

TEST_F(ExchangeFileTest, ReadTableFromDisk) {
  const std::vector<ReadCase>& cases = kReadCases;
  for (const auto& c : cases) {
    // The same name is rewritten for each case, so nothing of the previous bytes may remain.
    WriteBytes(Path("r.txt"), c.bytes);
    EXPECT_EQ(ReadExchangeFile(Path("r.txt")), c.lines) << "bytes: [" << c.bytes << "]";
  }
}

TEST_F(ExchangeFileTest, ReadLargeFile) {
  Lines lines;
  // The file comes to about 229 kB, so a reader that trusts a single short read would lose lines.
  for (int i = 0; i < 20000; ++i) lines.push_back("line " + std::to_string(i));
  WriteExchangeFile(Path("big.txt"), lines);
  EXPECT_EQ(ReadExchangeFile(Path("big.txt")), lines);
}

TEST_F(ExchangeFileTest, InvalidUtf8KeepsNothing) {
  // The bad byte stands in the third line, after two good ones, to show that no partial result
  // comes out.
  WriteBytes(Path("bad.txt"), "good\r\nline\r\n\xFF\r\n");
  Lines lines{"earlier"};
  try {
    lines = ReadExchangeFile(Path("bad.txt"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kEncoding);
  }
  // The exception leaves before the assignment, so the earlier value stands.
  EXPECT_EQ(lines, Lines{"earlier"});
}

TEST_F(ExchangeFileTest, Utf16FileFails) {
  WriteBytes(Path("u16.txt"),
             "\xFF\xFE"
             "a\0b\0\r\0\n\0"s);
  try {
    ReadExchangeFile(Path("u16.txt"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kEncoding);
  }
}

TEST_F(ExchangeFileTest, MissingFile) {
  const fs::path path = Path("missing.txt");
  try {
    ReadExchangeFile(path);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileOpen);
    // The message is the quoted path followed by the system's own text for the error.
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + path.string() + "\". " + std::strerror(ENOENT));
  }
}

TEST_F(ExchangeFileTest, MissingBareNameShowsFullPath) {
  const fs::path previous = fs::current_path();
  // The current folder belongs to the whole process, so it is put back at the end. Otherwise later
  // tests would run in a folder that TearDown has removed.
  fs::current_path(dir_);
  try {
    ReadExchangeFile("xt.txt");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileOpen);
    // Asks for the current folder instead of using dir_, since the system resolves symbolic links
    // in it and the two spellings may differ.
    const std::string expected = "\"" + (fs::current_path() / "xt.txt").string() + "\"";
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
  fs::current_path(previous);
}

TEST_F(ExchangeFileTest, ReadFolderFails) {
  // Opening a folder for reading succeeds on Linux and the read fails with EISDIR; the caller must
  // still see an open error.
  fs::create_directory(Path("folder.txt"));
  try {
    ReadExchangeFile(Path("folder.txt"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileOpen);
    EXPECT_NE(std::string(e.what()).find(std::strerror(EISDIR)), std::string::npos);
  }
}

TEST_F(ExchangeFileTest, ReadFifoDoesNotHang) {
  // Opening a FIFO for reading normally waits for a writer, and none exists here. The read must
  // return no lines instead of blocking.
  ASSERT_EQ(::mkfifo(Path("fifo.txt").c_str(), 0600), 0);
  EXPECT_EQ(ReadExchangeFile(Path("fifo.txt")), Lines{});
}

// ---- Writing -------------------------------------------------------------------------------

TEST_F(ExchangeFileTest, WriteEmptyList) {
  WriteExchangeFile(Path("e.txt"), {});
  EXPECT_EQ(ReadFile(Path("e.txt")), kBom);
  EXPECT_EQ(ReadExchangeFile(Path("e.txt")), Lines{});
}

TEST_F(ExchangeFileTest, WriteBytes) {
  WriteExchangeFile(Path("ab.txt"), {"a", "b"});
  EXPECT_EQ(ReadFile(Path("ab.txt")),
            "\xEF\xBB\xBF"
            "a\r\nb\r\n");
}

TEST_F(ExchangeFileTest, NulAndBlanksRoundTrip) {
  // NUL, blanks at both ends, tabs and empty lines all have to survive; nothing is trimmed.
  const Lines lines{"a\0b"s, "trailing  ", "  leading", "\ttabs\t", " ", "", "所有人 "};
  WriteExchangeFile(Path("rt.txt"), lines);
  EXPECT_EQ(ReadExchangeFile(Path("rt.txt")), lines);
  WriteExchangeFile(Path("rt2.txt"), ReadExchangeFile(Path("rt.txt")));
  // Comparing bytes after a second round shows that rewriting a file changes nothing more.
  EXPECT_EQ(ReadFile(Path("rt2.txt")), ReadFile(Path("rt.txt")));
}

TEST_F(ExchangeFileTest, NormalisesOnRewrite) {
  // Bare LF and a missing mark are accepted on reading, but the rewrite puts both into the
  // standard form.
  WriteBytes(Path("n.txt"), "a\nb\n");
  WriteExchangeFile(Path("n.txt"), ReadExchangeFile(Path("n.txt")));
  EXPECT_EQ(ReadFile(Path("n.txt")), kBom + "a\r\nb\r\n");
}

TEST_F(ExchangeFileTest, ReplacesLongerContent) {
  // The new content is 3 + 5 + 2 = 10 bytes. Without truncation 9990 old ones would follow it.
  WriteBytes(Path("r.txt"), std::string(10000, 'x'));
  WriteExchangeFile(Path("r.txt"), {"short"});
  EXPECT_EQ(ReadFile(Path("r.txt")), kBom + "short\r\n");
}

TEST_F(ExchangeFileTest, NewFileIsOwnerOnly) {
  // With no mask the mode asked for is the mode the file gets, so the process's usual mask cannot
  // hide one that is too wide.
  const mode_t previous = ::umask(0);
  WriteExchangeFile(Path("m.txt"), {"x"});
  WriteExchangeFileAtomic(Path("ma.txt"), {"x"});
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat(Path("m.txt").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Path("ma.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ExchangeFileTest, WriteToFolderFails) {
  fs::create_directory(Path("d.txt"));
  WriteBytes(Path("d.txt") / "inner", "keep");
  try {
    WriteExchangeFile(Path("d.txt"), {"x"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + Path("d.txt").string() + "\". " + std::strerror(EISDIR));
  }
  // A refused write must leave the folder and what it holds untouched.
  EXPECT_TRUE(fs::is_directory(Path("d.txt")));
  EXPECT_EQ(ReadFile(Path("d.txt") / "inner"), "keep");
}

TEST_F(ExchangeFileTest, ReadOnlyFileKeepsContent) {
  // Root passes permission checks, so the write would succeed and prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write read-only files";
  WriteBytes(Path("ro.txt"), "old");
  fs::permissions(Path("ro.txt"), fs::perms::owner_read);
  try {
    WriteExchangeFile(Path("ro.txt"), {"new"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
  }
  EXPECT_EQ(ReadFile(Path("ro.txt")), "old");
}

TEST_F(ExchangeFileTest, SymlinkIsNotFollowed) {
  WriteBytes(Path("outside.txt"), "keep");
  fs::create_symlink(Path("outside.txt"), Path("link.txt"));
  try {
    WriteExchangeFile(Path("link.txt"), {"x"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
  }
  // The plain write refuses the link instead of writing through it, so both the target and the
  // link stay as they were.
  EXPECT_EQ(ReadFile(Path("outside.txt")), "keep");
  EXPECT_TRUE(fs::is_symlink(Path("link.txt")));

  // A dangling link creates nothing where it points either.
  fs::create_symlink(Path("nowhere.txt"), Path("dangling.txt"));
  EXPECT_THROW(WriteExchangeFile(Path("dangling.txt"), {"x"}), Error);
  EXPECT_FALSE(fs::exists(Path("nowhere.txt")));

  // The atomic write replaces the link itself.
  WriteExchangeFileAtomic(Path("link.txt"), {"x"});
  // A rename replaces the name it is given without following a link, so the target keeps its
  // content.
  EXPECT_FALSE(fs::is_symlink(Path("link.txt")));
  EXPECT_EQ(ReadFile(Path("link.txt")), kBom + "x\r\n");
  EXPECT_EQ(ReadFile(Path("outside.txt")), "keep");
}

TEST_F(ExchangeFileTest, FullDiskIsWriteError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  try {
    // This device opens normally and fails each write for lack of space, so the error must be one
    // of writing, not of creating.
    WriteExchangeFile("/dev/full", {"x"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kWrite);
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

// Runs body in a child process whose files may not grow past limit bytes, with SIGXFSZ ignored
// so that write() fails with EFBIG. The child's exit code is the result of body.
int WithFileSizeLimit(rlim_t limit, int (*body)(const fs::path&), const fs::path& path) {
  // The limit applies to a whole process, so a child takes it and the test's own files stay
  // unlimited.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    // Lowers the soft limit and keeps the hard one, as raising a hard limit needs privileges.
    rl.rlim_cur = limit;
    // _exit skips the exit handlers and buffers inherited from the test process. Code 90 marks a
    // limit that could not be set.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(90);
    ::_exit(body(path));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus its number, so signal 9 reads as 109 and is not
  // mistaken for an exit code of body.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// 100 lines of 1000 + 2 bytes and the mark make 100203 bytes, ten times the limit of 10000 used
// below.
Lines BigLines() { return Lines(100, std::string(1000, 'b')); }

// Shifted by 10 to keep the kinds apart from 1, a write that succeeded, and 2, some other
// exception.
int KindCode(const Error& e) { return 10 + static_cast<int>(e.kind()); }

// Runs in the child, where a failed check would not reach the parent, so the outcome travels as a
// number.
int PlainWrite(const fs::path& path) {
  try {
    WriteExchangeFile(path, BigLines());
    return 1;
  } catch (const Error& e) {
    return KindCode(e);
  } catch (...) {
    return 2;
  }
}

int AtomicWrite(const fs::path& path) {
  try {
    WriteExchangeFileAtomic(path, BigLines());
    return 1;
  } catch (const Error& e) {
    return KindCode(e);
  } catch (...) {
    return 2;
  }
}

TEST_F(ExchangeFileTest, FileSizeLimitIsWriteError) {
  const int writeCode = 10 + static_cast<int>(ErrorKind::kWrite);
  EXPECT_EQ(WithFileSizeLimit(10000, PlainWrite, Path("big.txt")), writeCode);
  // A write that crosses the limit is cut short at it, and the next one fails. The plain write
  // does not undo what was already written.
  EXPECT_EQ(fs::file_size(Path("big.txt")), 10000u);  // the file holds what was written

  WriteExchangeFile(Path("old.txt"), {"old"});
  EXPECT_EQ(WithFileSizeLimit(10000, AtomicWrite, Path("old.txt")), writeCode);
  // The atomic write fails on its temporary file, so the old content is still whole and the
  // temporary is gone.
  EXPECT_EQ(ReadExchangeFile(Path("old.txt")), Lines{"old"});
  EXPECT_EQ(TempFiles(), 0);
}

// ---- Atomic writing ------------------------------------------------------------------------

TEST_F(ExchangeFileTest, AtomicReplacesAndLeavesNoTemporary) {
  // The old content is longer than the new, so leftovers would show.
  WriteExchangeFile(Path("zh.txt"), {"old", "content", "that is longer"});
  WriteExchangeFileAtomic(Path("zh.txt"), {"new"});
  EXPECT_EQ(ReadFile(Path("zh.txt")), kBom + "new\r\n");
  EXPECT_EQ(TempFiles(), 0);

  WriteExchangeFileAtomic(Path("fresh.txt"), {});
  EXPECT_EQ(ReadFile(Path("fresh.txt")), kBom);
  EXPECT_EQ(TempFiles(), 0);

  // Only the two files are left in the folder.
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++count;
  EXPECT_EQ(count, 2);
}

TEST_F(ExchangeFileTest, AtomicBareName) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  // A bare name has no folder part, so the temporary file has to go into the current folder.
  WriteExchangeFileAtomic("zh.txt", {"a"});
  fs::current_path(previous);
  EXPECT_EQ(ReadExchangeFile(Path("zh.txt")), Lines{"a"});
  EXPECT_EQ(TempFiles(), 0);
}

TEST_F(ExchangeFileTest, AtomicOverNonEmptyFolderFails) {
  fs::create_directory(Path("zh.txt"));
  // The file inside makes the folder non-empty and shows afterwards that it was not touched.
  WriteBytes(Path("zh.txt") / "inner", "keep");
  try {
    WriteExchangeFileAtomic(Path("zh.txt"), {"x"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
    // The error names the path the caller gave, which would mean more to them than the temporary's
    // name.
    EXPECT_NE(std::string(e.what()).find(Path("zh.txt").string()), std::string::npos);
  }
  EXPECT_EQ(ReadFile(Path("zh.txt") / "inner"), "keep");
  EXPECT_EQ(TempFiles(), 0);
}

TEST_F(ExchangeFileTest, AtomicInMissingFolderFails) {
  try {
    // The temporary file cannot be created either, and that counts as a create error too.
    WriteExchangeFileAtomic(Path("no-such-folder") / "zh.txt", {"x"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
  }
}

TEST_F(ExchangeFileTest, AtomicInReadOnlyFolderKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write in read-only folders";
  fs::create_directory(Path("ro"));
  WriteExchangeFile(Path("ro") / "zh.txt", {"old"});
  // Without write permission the folder accepts no new names, so the temporary file cannot be made
  // and the old file is not reached.
  fs::permissions(Path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  try {
    WriteExchangeFileAtomic(Path("ro") / "zh.txt", {"new"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
  }
  // TearDown restores rights on the outer folder alone, so this one has to be made writable here
  // to be deletable.
  fs::permissions(Path("ro"), fs::perms::owner_all);
  EXPECT_EQ(ReadExchangeFile(Path("ro") / "zh.txt"), Lines{"old"});
}

// ---- Fd ------------------------------------------------------------------------------------

TEST_F(ExchangeFileTest, FdOwnsAndCloses) {
  // Keeps the bare number after its owner is gone, to ask the system whether it is still open.
  int raw = -1;
  {
    Fd fd(::open(Path(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    Fd moved(std::move(fd));
    // A move must empty its source, or two owners would close the same descriptor.
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), raw);
    // Still open after two moves, so the emptied owners closed nothing.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the destructor
  // errno is read straight after the failing call, before anything else can change it.
  EXPECT_EQ(errno, EBADF);

  Fd fd(::open(Path(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.Close(), 0);  // an empty Fd closes quietly
  // Close returns the error number itself. 12345 is a descriptor this process is not expected to
  // have open.
  EXPECT_EQ(Fd(12345).Close(), EBADF);
  // Checked at compile time: a copy would give one descriptor two owners, and a move that cannot
  // throw lets a growing std::vector move its elements.
  static_assert(!std::is_copy_constructible_v<Fd>);
  static_assert(std::is_nothrow_move_constructible_v<Fd>);
}

}  // namespace
}  // namespace framechat
