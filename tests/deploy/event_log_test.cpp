// The event log: its line format, its file, and the texts of the events.
#include "base/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/log_events.h"
#include "app/log_events.h"
#include "base/errors.h"
#include "base/fd.h"
#include "control/log_events.h"
#include "messaging/log_events.h"
#include "tests/support/recording_connection.h"
#include "tests/support/temp_folder.h"
#include "transport/log_events.h"

namespace framechat {
namespace {

using testsupport::RecordingConnection;

// Checks the event log by what comes out of it: the tests write events, close the log, and compare
// the lines they read back with the timestamp taken off. Events pass through a queue, so the
// output is complete only once CloseEventLog has returned. The log is shared by the whole process,
// so it is closed after each fixture test, and each of those tests has a folder of its own. A pipe
// in place of the file, or a reserve callback the test controls, brings about stalls and pauses.
// The last test compares event texts directly, with no log open.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after the timestamp, or "<no timestamp>" when the line does not start with one.
std::string Event(const std::string& line) {
  // The dot matches no carriage return, so one left unescaped in an event also gives "<no
  // timestamp>". An empty event still matches, with nothing after the space.
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
  std::smatch m;
  return std::regex_match(line, m, stamped) ? m[1].str() : "<no timestamp>";
}

class EventLogTest : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early; otherwise the next test would start with this
  // one's log still open.
  void TearDown() override { CloseEventLog(); }
  testsupport::TempFolder folder_;
};

TEST_F(EventLogTest, WritesOneStampedLinePerEventAndEscapesLineBreaks) {
  OpenEventLog(folder_ / "events.log");
  EXPECT_TRUE(EventLogOpen());
  LogEvent("first");
  LogEvent("a name with\r\na break and a \x1b[2J screen clear");
  LogEvent("");
  CloseEventLog();
  EXPECT_FALSE(EventLogOpen());
  const auto lines = LinesOf(folder_.Read("events.log"));
  // The line break inside the second event adds no line, and the empty event still gets one of its
  // own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Event(lines[0]), "first");
  // Control bytes appear as \x and two hex digits: carriage return 0d, line feed 0a, escape 1b.
  // The printable "[2J" after the escape stays as it is.
  EXPECT_EQ(Event(lines[1]), "a name with\\x0d\\x0aa break and a \\x1b[2J screen clear");
  EXPECT_EQ(Event(lines[2]), "");
}

TEST_F(EventLogTest, TheTimeIsUtc) {
  OpenEventLog(folder_ / "events.log");
  const std::time_t before = std::time(nullptr);
  LogEvent("now");
  CloseEventLog();
  const std::string line = folder_.Read("events.log");
  std::tm utc{};
  ::gmtime_r(&before, &utc);
  char date[16];
  // Four digits for the year, two each for month and day, two hyphens and the T make 11
  // characters, the length cut from the line below. With the closing null they fit the 16 bytes.
  std::strftime(date, sizeof date, "%Y-%m-%dT", &utc);
  // Good unless the test runs across midnight UTC.
  EXPECT_EQ(line.substr(0, 11), date);
}

TEST_F(EventLogTest, AppendsToAnOwnerOnlyFile) {
  folder_.Write("events.log", "kept\n");
  OpenEventLog(folder_ / "events.log");
  LogEvent("added");
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(Event(lines[1]), "added");

  OpenEventLog(folder_ / "new.log");
  CloseEventLog();
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "new.log").c_str(), &st), 0);
  // The mask leaves out the file type bits, so only the permissions are compared. The check is on
  // a file the log created itself, not on the one written beforehand.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogTest, AClosedLogWritesNothingAndAnUnopenableOneSaysWhere) {
  LogEvent("nobody hears this");
  EXPECT_FALSE(EventLogOpen());
  // The folders above the file are missing too, and the log does not create them, hence the
  // system's "No such file or directory" in the message.
  const auto file = folder_ / "no" / "such" / "events.log";
  try {
    OpenEventLog(file);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + file.string() + "\". No such file or directory");
  }
  EXPECT_FALSE(EventLogOpen());
}

TEST_F(EventLogTest, LinesFromManyThreadsStayWholeAndEachThreadsStayInOrder) {
  OpenEventLog(folder_ / "events.log");
  constexpr int kThreads = 8;
  // 8 threads of 200 lines make 1600 lines of at most 118 bytes, under 190,000 bytes of text.
  // Raising either number has to keep the total within the queue.
  constexpr int kLines = 200;  // within the queue, so that none gives way
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        LogEvent("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                 std::string(100, 'x'));
      }
    });
  }
  // All threads must be done before the close, or lines logged after it would be lost and the
  // count below would fail.
  for (auto& t : threads) t.join();
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  // A single digit is enough for threads 0 to 7; ten or more would need \d+ here.
  const std::regex shape(R"(thread (\d) line (\d+) x{100})");
  for (const std::string& line : lines) {
    std::smatch m;
    const std::string event = Event(line);
    ASSERT_TRUE(std::regex_match(event, m, shape)) << line;
    const int t = std::stoi(m[1].str());
    // next[t] is the line number due from thread t. Other threads' lines may come in between, but
    // a gap, a repeat or a swap within one thread fails here.
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++);
  }
}

TEST_F(EventLogTest, ASaveIsLoggedDoneOrFailedAndItsErrorPassesOn) {
  OpenEventLog(folder_ / "events.log");
  LoggedSave("/srv/fc/zh.txt", [] {});
  // The wrapper has to both log the failure and let the error through: if it were swallowed, the
  // caller would take the save for done.
  EXPECT_THROW(LoggedSave("/srv/fc/zh.txt", [] { throw WriteError(); }), Error);
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Event(lines[0]), "save done /srv/fc/zh.txt");
  EXPECT_EQ(Event(lines[1]), "save failed /srv/fc/zh.txt: Stream write error");
}

// A name cannot end its field early or start a line of its own, for a reader that splits at
// any Unicode line end or takes the quoted field as it stands.
TEST_F(EventLogTest, ANameCannotForgeAFieldOrALine) {
  const RecordingConnection peer("127.0.0.1", 40000);
  // The backslash has to be escaped as well as the quote. For a\" the log shows a\\\": a doubled
  // backslash, then an escaped quote. Were only the quote escaped, the name's own backslash would
  // pair with the added one and leave the quote free to end the field. U+00A0 comes right after
  // the last C1 control, U+009F, and stays unescaped.
  const struct {
    const char* name;
    std::string login;
    std::string logged;
  } cases[] = {
      {"a quote", "root\" from 203.0.113.5:4444",
       "login refused \"root\\\" from 203.0.113.5:4444\" from 127.0.0.1:40000"},
      {"a backslash before a quote", "a\\\" from x",
       "login refused \"a\\\\\\\" from x\" from 127.0.0.1:40000"},
      {"the line separator", "x\u2028login accepted \"root\"",
       "login refused \"x\\u2028login accepted \\\"root\\\"\" from 127.0.0.1:40000"},
      {"the paragraph separator", "x\u2029y", "login refused \"x\\u2029y\" from 127.0.0.1:40000"},
      {"the next-line control", "x\u0085y", "login refused \"x\\u0085y\" from 127.0.0.1:40000"},
      {"a C1 control", "x\u009b2Jy", "login refused \"x\\u009b2Jy\" from 127.0.0.1:40000"},
      {"the first and last C1", "\u0080\u009f",
       "login refused \"\\u0080\\u009f\" from 127.0.0.1:40000"},
      {"a C0 control", "x\ny", "login refused \"x\\x0ay\" from 127.0.0.1:40000"},
      {"bytes that are not UTF-8", "x\xff\xc3y",
       "login refused \"x\\xff\\xc3y\" from 127.0.0.1:40000"},
      {"other text stays", "Zoë 所有人 \u00a0",
       "login refused \"Zoë 所有人 \u00a0\" from 127.0.0.1:40000"},
  };
  OpenEventLog(folder_ / "events.log");
  for (const auto& c : cases) LogEvent(events::Login(peer, c.login, false));
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Event(lines[i]), cases[i].logged);
  }
}

TEST_F(EventLogTest, ALongNameIsCutWithItsLengthNoted) {
  const RecordingConnection peer("127.0.0.1", 40000);
  OpenEventLog(folder_ / "events.log");
  // 1024 * 1024 is 1048576, the length noted in the expected line, of which 256 bytes are kept.
  LogEvent(events::Registration(peer, std::string(1024 * 1024, 'n'), false));
  // Two-byte characters: the cut falls between them, never inside one.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  LogEvent(events::Login(peer, accented, false));
  // Exactly 256 bytes still fit, so this name appears whole and without a length note.
  LogEvent(events::Login(peer, std::string(256, 'm'), false));
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Event(lines[0]), "registration refused (name taken) \"" + std::string(256, 'n') +
                                 "\"... (1048576 bytes) from 127.0.0.1:40000");
  std::string cut;
  // 200 characters of two bytes are 400 bytes, the length noted; the 256 bytes kept hold 128 of
  // them.
  for (int i = 0; i < 128; ++i) cut += "é";
  EXPECT_EQ(Event(lines[1]), "login refused \"" + cut + "\"... (400 bytes) from 127.0.0.1:40000");
  EXPECT_EQ(Event(lines[2]),
            "login refused \"" + std::string(256, 'm') + "\" from 127.0.0.1:40000");
}

// The log's output stalls (a pipe nobody reads): lines beyond the queue's bytes are dropped
// and counted, memory stays bounded, and every line is either written or in the count.
TEST_F(EventLogTest, AStalledLogHoldsABoundedQueueAndCountsWhatItDropped) {
  const auto fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is opened first, and without blocking, because either end of a fifo opened in
  // the blocking way waits for the other. With a reader in place the log can open its end at once.
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  OpenEventLog(fifo);
  constexpr int kLines = 20000;
  // 20000 lines of more than 1000 bytes come to over 20 MB, enough to overrun the queue and the
  // pipe while nobody reads.
  const std::string filler(1000, 'x');
  std::size_t most = 0;
  for (int i = 0; i < kLines; ++i) {
    LogEvent("line " + std::to_string(i) + " " + filler);
    // Sampled after each event, since the bound must hold all the way through and not just at the
    // end.
    most = std::max(most, EventLogQueuedBytes());
  }
  EXPECT_LE(most, limits::kLogQueueBytes);
  // Now read everything: the log writes what it kept, then closes.
  ::fcntl(reader.get(), F_SETFL, 0);
  std::string text;
  // Reading has to go on beside CloseEventLog: the log cannot write out its queue into a full
  // pipe, and this loop ends only when the log closes its end and read returns 0. One after the
  // other on a single thread, they would wait for each other.
  std::thread drain([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
  });
  CloseEventLog();
  // Only after the join may this thread look at text, which the other one appends to.
  drain.join();
  std::size_t written = 0, dropped = 0;
  const std::regex droppedLine(R"(log dropped (\d+) lines?: it could not keep up)");
  for (const std::string& line : LinesOf(text)) {
    std::smatch m;
    const std::string event = Event(line);
    if (std::regex_match(event, m, droppedLine)) {
      // Added up, as the log may report drops more than once while it catches up.
      dropped += std::stoul(m[1].str());
    } else {
      EXPECT_TRUE(event.starts_with("line ")) << event.substr(0, 80);
      ++written;
    }
  }
  EXPECT_GT(dropped, 0u);
  // A line that vanished uncounted, or was both written and counted, would shift this sum away
  // from 20000.
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(kLines));
}

// Below the disk reserve the log writes nothing, and says so once when that begins and once
// when it ends.
TEST_F(EventLogTest, BelowTheDiskReserveOneLineSaysSoAndOneWhenWritingResumes) {
  std::atomic<uint64_t> reserve{0};
  std::atomic<int> asked{0};  // lines weighed against the reserve so far
  OpenEventLog(folder_ / "events.log", [&] {
    // The reserve is read before the count goes up. Once the test sees the count reach n, the nth
    // line already has its answer, and a change to reserve can no longer affect it.
    const uint64_t r = reserve.load();
    ++asked;
    return r;
  });
  // n counts from the opening of the log, not from the last wait. A failing ASSERT leaves only
  // this lambda, so the test itself goes on.
  const auto waitUntilAsked = [&](int n) {
    for (int i = 0; i < 10000 && asked.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(asked.load(), n);
  };
  LogEvent("before");
  waitUntilAsked(1);
  // More bytes than any disk has free, so the lines weighed from here on are held back.
  reserve = UINT64_MAX / 2;
  LogEvent("held back one");
  LogEvent("held back two");
  // One line before and two held back make 3. Lowering the reserve sooner could let a held-back
  // line through and change the count in the resumed message.
  waitUntilAsked(3);
  reserve = 0;
  LogEvent("after");
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  // Two ordinary lines and the two notices; the held-back events themselves never reach the file.
  ASSERT_EQ(lines.size(), 4u) << folder_.Read("events.log");
  EXPECT_EQ(Event(lines[0]), "before");
  EXPECT_TRUE(Event(lines[1]).starts_with("log paused: less than ")) << lines[1];
  EXPECT_EQ(Event(lines[2]),
            "log resumed: 2 lines were not written while the disk was short of room");
  EXPECT_EQ(Event(lines[3]), "after");
}

TEST(EventTexts, NameThePeerAndTheAccountButNoPassword) {
  const RecordingConnection v4("192.0.2.7", 50123);
  // An IPv6 address has colons of its own, so the expected texts put it in brackets to keep the
  // port apart.
  const RecordingConnection v6("2001:db8::5", 443);
  // The counts 0, 1 and 3 cover the plural: only 1 takes "connection". An empty account name still
  // shows its quotes, so the field does not disappear from the line.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {events::Listening("0.0.0.0", 17766), "listening on 0.0.0.0:17766"},
      {events::Listening("::", 17766), "listening on [::]:17766"},
      {events::ConnectionOpened(v4), "connection opened 192.0.2.7:50123"},
      {events::ConnectionClosed(v6, "peer closed"), "connection closed [2001:db8::5]:443: peer closed"},
      {events::Upload(v4, "a b.txt", 12, nullptr),
       "upload stored \"a b.txt\" (12 bytes) from 192.0.2.7:50123"},
      {events::LoginTakeover(v6, "ann", v4),
       "login \"ann\" from [2001:db8::5]:443 takes the account over from 192.0.2.7:50123"},
      {events::OperatorAction("deluser", "ann", true), "framechatctl deluser \"ann\" done"},
      {events::Login(v4, "ann", true), "login accepted \"ann\" from 192.0.2.7:50123"},
      {events::Login(v4, "ann", false), "login refused \"ann\" from 192.0.2.7:50123"},
      {events::Registration(v6, "bo b", true),
       "registration accepted \"bo b\" from [2001:db8::5]:443"},
      {events::Registration(v4, "", false),
       "registration refused (name taken) \"\" from 192.0.2.7:50123"},
      {events::DroppedNotReading(v4, 1048576),
       "connection dropped 192.0.2.7:50123: not reading (1048576 bytes waiting)"},
      {events::NoticeSent(1), "notice sent to 1 connection"},
      {events::NoticeSent(3), "notice sent to 3 connections"},
      {events::CloseRequested("SIGHUP"), "close requested by SIGHUP"},
      {events::ShuttingDown(0), "shutting down, closing 0 connections"},
      {events::Stopped(), "stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace framechat
