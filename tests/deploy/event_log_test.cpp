// The event log: its line format, its file, and the texts of the events.
#include "transport/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"
#include "transport/errors.h"

namespace framechat {
namespace {

class FakePeer final : public Connection {
 public:
  FakePeer(std::string ip, uint16_t port) : Connection(std::move(ip), port) {}
  void Enqueue(SharedFrame) override {}
  void Flush() override {}
  void MarkClosing() override {}
  bool IsClosing() const override { return false; }
};

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after the timestamp, or "<no timestamp>" when the line does not start with one.
std::string Event(const std::string& line) {
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
  std::smatch m;
  return std::regex_match(line, m, stamped) ? m[1].str() : "<no timestamp>";
}

class EventLogTest : public testing::Test {
 protected:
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
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Event(lines[0]), "first");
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogTest, AClosedLogWritesNothingAndAnUnopenableOneSaysWhere) {
  LogEvent("nobody hears this");
  EXPECT_FALSE(EventLogOpen());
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
  for (auto& t : threads) t.join();
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  const std::regex shape(R"(thread (\d) line (\d+) x{100})");
  for (const std::string& line : lines) {
    std::smatch m;
    const std::string event = Event(line);
    ASSERT_TRUE(std::regex_match(event, m, shape)) << line;
    const int t = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++);
  }
}

TEST_F(EventLogTest, ASaveIsLoggedDoneOrFailedAndItsErrorPassesOn) {
  OpenEventLog(folder_ / "events.log");
  LoggedSave("/srv/fc/zh.txt", [] {});
  EXPECT_THROW(LoggedSave("/srv/fc/zh.txt", [] { throw WriteError(); }), Error);
  CloseEventLog();
  const auto lines = LinesOf(folder_.Read("events.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Event(lines[0]), "save done /srv/fc/zh.txt");
  EXPECT_EQ(Event(lines[1]), "save failed /srv/fc/zh.txt: Stream write error");
}

TEST(EventTexts, NameThePeerAndTheAccountButNoPassword) {
  const FakePeer v4("192.0.2.7", 50123);
  const FakePeer v6("2001:db8::5", 443);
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
