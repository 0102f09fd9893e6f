// The installed program as an operator runs it: framechat-server in a child process with a
// command line, talked to over real loopback connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "client/frame_client.h"
#include "client/tls_stream.h"
#include "control/control_protocol.h"
#include "harness/child_process.h"
#include "harness/loopback.h"
#include "harness/temp_folder.h"
#include "tests/client/tls_terminator.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using harness::ReadFile;
using testsupport::Barrier;
using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TempFolder;
using Clock = std::chrono::steady_clock;

// The server binary in a child process. Standard output and standard error go to files of
// their own; without a display, the server runs headless whatever it was built with.
class ServerRun {
 public:
  // The streams' folder is separate from cwd, so a test that lists cwd after the run sees what the
  // server put there and not its captured output.
  ServerRun(std::vector<std::string> args, const std::filesystem::path& cwd) {
    args.insert(args.begin(), FRAMECHAT_SERVER_BINARY);
    // Assigned in the body because args must first get the program's path as argv[0]; streams_ is
    // declared before child_ and already exists here.
    child_ =
        harness::ChildProcess({.argv = std::move(args),
                               .folder = cwd,
                               .output = streams_ / "stdout",
                               .errors = streams_ / "stderr",
                               .environment = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}});
  }

  // The exit status, 128 + the signal when one ended it, or -1 when it is still running after
  // the guard (it is then killed).
  int Wait(std::chrono::seconds guard = 30s) {
    // A timeout is reported as a non-fatal failure and -1 is still returned, so the caller's own
    // check of the status fails as well and the test goes on to its end.
    const int status = child_.Wait(guard);
    if (status == -1) ADD_FAILURE() << "the server did not end in time";
    return status;
  }

  void Signal(int signal) const { child_.Signal(signal); }

  // Both streams are read from their files again at every call, so a polling loop such as
  // ListeningPort sees the text grow while the server runs.
  std::string Stdout() const { return streams_.Read("stdout"); }
  std::string Stderr() const { return streams_.Read("stderr"); }

 private:
  TempFolder streams_;
  harness::ChildProcess child_;  // ended before its streams' folder goes
};

// Splits at "\n" alone: the accounts file ends its lines with CRLF, so its lines come back as
// "ann\r". A last newline adds no empty line, and an empty text gives an empty vector, so check
// the size before indexing.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The events of a log, each without its timestamp; a line without one fails the test.
std::vector<std::string> Events(const std::string& log) {
  // The stamp has a fixed width of 24 characters, as in 2001-02-03T04:05:06.789Z: 10 for the date,
  // 1 for the T, 12 for the time and 1 for the Z. Group 1 is what follows the blank after it.
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
  std::vector<std::string> events;
  std::string previous;
  for (const std::string& line : LinesOf(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, stamped)) {
      // The bad line is reported and left out, and the lines after it are still checked.
      ADD_FAILURE() << "no timestamp: " << line;
      continue;
    }
    // With zero-padded fields of fixed width, comparing the strings compares the times. Equal
    // stamps pass, since two events can share a millisecond, and the first line is compared with
    // an empty string, which is below any stamp.
    EXPECT_GE(line.substr(0, 24), previous) << "time went back: " << line;
    previous = line.substr(0, 24);
    events.push_back(m[1].str());
  }
  return events;
}

// Waits until the log, read by read(), holds a line with text; the log's own thread writes it
// a moment after the event.
bool WaitForLogLine(const std::function<std::string()>& read, const std::string& text) {
  // The steady clock keeps the ten seconds right even if the wall clock is set meanwhile.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    // The whole log is searched at every pass, so a line written before the call counts too.
    // Callers therefore wait for text that is unique to the event, such as a peer with its port.
    if (read().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The port of the "listening on ...:PORT" line, once it is there; 0 when it does not come.
uint16_t ListeningPort(const std::function<std::string()>& read) {
  static const std::regex listening(R"(listening on \S+:(\d+))");
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::smatch m;
    const std::string log = read();
    // The first such line in the log wins, so a log shared by two server runs would give the port
    // of the earlier one.
    if (std::regex_search(log, m, listening)) return static_cast<uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// Connects once the server listens on 127.0.0.1:port.
FrameClient ConnectWhenUp(uint16_t port) {
  // For servers started on a port chosen beforehand without watching a log: a refused connection
  // is the sign that the server is not up yet, and is tried again.
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    try {
      return FrameClient::Connect("127.0.0.1", port);
    } catch (const std::exception&) {
      // Past the deadline the last connection error itself is thrown on, so the test's report
      // shows why it could not connect.
      if (Clock::now() > deadline) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

// Binding to ::1 with port 0 lets the kernel pick a port, so the call fails for want of IPv6 or of
// the address and not because a port is taken. A failed socket short-circuits before the bind.
bool Ipv6LoopbackWorks() {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A heartbeat over IPv6 ::1 without the IPv4-only client: true when the reply comes.
bool HeartbeatOverIpv6(uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // The heartbeat's reply repeats the line sent, so this text in the answer shows that it belongs
  // to this request.
  const std::string body = EncodeExchangeFile({"over six"});
  const std::string frame =
      BuildFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"}, body);
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test program. A short send counts as failure; the frame is not continued.
  if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    return false;
  }
  std::string got;
  const auto deadline = Clock::now() + 10s;
  // TCP may hand over the reply in pieces, so bytes are gathered until the greeting in its body
  // has arrived whole.
  while (got.find("与服务器连接成功！") == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline; a timeout and an
    // interrupted poll are both simply tried again.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // Zero means the server closed the connection, a negative value that the read failed; either
    // way the reply can no longer be completed.
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  // The file name has to stand at offset 0, so the heartbeat's reply is the first frame the server
  // sent on this connection.
  return got.find("xintiaos.txt|") == 0 && got.find("over six") != std::string::npos;
}

// The iterator's order is unspecified, so the names are sorted to be comparable with a fixed list.
// Subfolders are named but not entered.
std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The option under test comes last, after a complete set of serving options, so the run shows that
// it wins over them: a served start would have left a log in the folder.
TEST(ServerBinary, HelpAndVersionAnswerAndExitWithoutServing) {
  const struct {
    const char* option;
    std::string firstLine;
  } cases[] = {
      {"--help", "usage: framechat-server [OPTION]..."},
      {"-h", "usage: framechat-server [OPTION]..."},
      {"--version", std::string("framechat-server ") + FRAMECHAT_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TempFolder folder;
    const uint16_t port = harness::FreeLoopbackPort();
    ServerRun server({"--folder", folder.path().string(), "--port", std::to_string(port), "--log",
                      (folder / "events.log").string(), c.option},
                     folder.path());
    // Wait comes before the streams are read, as their files are complete only after the process
    // has ended.
    EXPECT_EQ(server.Wait(), 0);
    // at(0) throws on empty output, which fails the test, where operator[] would read past the
    // end.
    EXPECT_EQ(LinesOf(server.Stdout()).at(0), c.firstLine);
    EXPECT_EQ(server.Stderr(), "");
    EXPECT_TRUE(FolderNames(folder.path()).empty());
  }
}

TEST(ServerBinary, ABadCommandLineExitsTwoWithOneLineAndTouchesNothing) {
  TempFolder folder;
  // The file has two uses: it is the argument of the "not a folder" case, and it is the one name
  // the folder may hold after every case.
  folder.Write("afile", "");
  const std::string dir = folder.path().string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", "70000"}, "--port wants a number from 0 to 65535, not \"70000\""},
      {{"--port"}, "--port wants a value"},
      {{"--listen", "localhost"},
       "--listen wants a numeric IPv4 or IPv6 address, not \"localhost\""},
      {{"--folder", dir + "/missing"}, "--folder " + dir + "/missing: No such file or directory"},
      {{"--folder", "afile"}, "--folder " + dir + "/afile: not a folder"},
      {{"--log", dir + "/no/events.log"},
       "--log: Cannot create file \"" + dir + "/no/events.log\". No such file or directory"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"serve"}, "unexpected argument \"serve\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"--port", "0", "--log", dir + "/events.log"};
    // Only the --log case keeps the good --log in front of its own, which shows that the later one
    // counts and that the earlier path is not created on the way. The other cases start from
    // --port 0 alone.
    if (c.args[0] != "--log") args = {"--port", "0"};
    // The case's arguments must come last: the bare "--port" is an error because nothing follows
    // it, and "--port 70000" has to override the 0 given before.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerRun server(args, folder.path());
    EXPECT_EQ(server.Wait(), 2);
    // The whole of standard error is compared, so a second line or a usage text after the message
    // would fail. The relative "afile" is expected back as a full path.
    EXPECT_EQ(server.Stderr(), "framechat-server: " + c.message + "\n");
    EXPECT_EQ(server.Stdout(), "");
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"afile"});
  }
}

TEST(ServerBinary, ServesOnTheGivenPortAndKeepsEverythingInTheGivenFolder) {
  TempFolder top;
  std::filesystem::create_directory(top / "data");
  // The server runs without --log here, so no log line would tell a port picked through 0; a free
  // one is chosen in advance.
  const uint16_t port = harness::FreeLoopbackPort();
  // "data" is relative and the child's working folder is top, so this also covers how a relative
  // --folder is resolved.
  ServerRun server({"--port", std::to_string(port), "--listen", "127.0.0.1", "--folder", "data"},
                   top.path());
  {
    FrameClient client = ConnectWhenUp(port);
    SendRequest(client, "zhuce.txt", {"ann", "pw-ann"}, "zhuce");
    EXPECT_EQ(Expect(client).kind(), "zhuceok");
    client.SendFrame({.fileName = "upload.bin", .from = "ann", .to = "server", .kind = "file"},
                     "payload");
    // The test waits for no reply to the upload; the barrier is what makes sure the server has
    // dealt with it before the signal.
    Barrier(client);
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // No zh.txt exists at the start, and that is the one thing reported. Tests that want standard
  // error empty write an empty zh.txt first for this reason.
  EXPECT_EQ(server.Stderr(),
            "Cannot open file \"" + (top / "data" / "zh.txt").string() +
                "\". No such file or directory\n");
  EXPECT_EQ(ReadFile(top / "data" / "upload.bin"), "payload");
  EXPECT_NE(ReadFile(top / "data" / "zh.txt").find("ann"), std::string::npos);
  // These two checks look for strays: nothing beside data in the working folder, and no upload
  // beside the program itself.
  EXPECT_EQ(FolderNames(top.path()), std::vector<std::string>{"data"});
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::path(FRAMECHAT_SERVER_BINARY).parent_path() / "upload.bin"));
}

TEST(ServerBinary, AnIpv6ListenerServesIpv6ClientsAndShowsIpv4ClientsAsIpv4) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  TempFolder folder;
  folder.Write("zh.txt", "");
  // With nothing after it, --log sends the log to standard error, so it has to be the last
  // argument, and the log is read through Stderr() below.
  ServerRun server({"--listen", "::", "--port", "0", "--folder", folder.path().string(), "--log"},
                   folder.path());
  const auto log = [&] { return server.Stderr(); };
  const uint16_t port = ListeningPort(log);
  ASSERT_NE(port, 0) << server.Stderr();
  {
    FrameClient client = FrameClient::Connect("127.0.0.1", port);
    // A name list separates address and port with "|", while the log writes them with ":".
    const std::string peer = "127.0.0.1|" + std::to_string(client.LocalPort());
    testsupport::RegisterAndLogin(client, "ann", "pw-ann");
    client.SendFrame({.fileName = "x.txt", .from = "ann", .to = "server", .kind = "name"}, "");
    const Frame list = Expect(client);
    EXPECT_EQ(list.lines(), Lines{"ann|" + peer});
    EXPECT_TRUE(HeartbeatOverIpv6(port));
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  const std::string events = server.Stderr();
  EXPECT_NE(events.find("listening on [::]:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(events.find("connection opened 127.0.0.1:"), std::string::npos);
  EXPECT_NE(events.find("connection opened [::1]:"), std::string::npos);
  EXPECT_EQ(events.find("::ffff:"), std::string::npos);
  // An account takes five lines, with the name at index 1, the address at 3 and the port at 4, so
  // index 3 is the address saved for ann.
  EXPECT_EQ(LinesOf(folder.Read("zh.txt")).at(3), "127.0.0.1\r");
}

// The log is compared as a whole, in order, so the steps below wait for each event whose place
// would otherwise depend on timing.
TEST(ServerBinary, TheLogTellsASessionInOrderWithTimesAndNoPassword) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  const auto logFile = folder / "events.log";
  ServerRun server({"--port", "0", "--listen", "127.0.0.1", "--folder", folder.path().string(),
                    "--log", logFile.string()},
                   folder.path());
  const auto log = [&] { return ReadFile(logFile); };
  const uint16_t port = ListeningPort(log);
  ASSERT_NE(port, 0);
  // The control socket opens after the listeners: once its line is there, the session's lines
  // can only follow it.
  ASSERT_TRUE(WaitForLogLine(log, "control socket "));
  // Two passwords that occur nowhere else: finding either in the log can only mean that it was
  // written there.
  const std::string goodPassword = "Secret-Good-1";
  const std::string badPassword = "Secret-Bad-2";
  std::string ann, passer;
  {
    FrameClient client = FrameClient::Connect("127.0.0.1", port);
    ann = "127.0.0.1:" + std::to_string(client.LocalPort());
    SendRequest(client, "zhuce.txt", {"ann", goodPassword}, "zhuce");
    EXPECT_EQ(Expect(client).kind(), "zhuceok");
    // The name is taken by now, so this gives the refused registration and also puts the second
    // password before the server.
    SendRequest(client, "zhuce.txt", {"ann", badPassword}, "zhuce");
    EXPECT_EQ(Expect(client).kind(), "zhuceno");
    SendRequest(client, "denglu.txt", {"ann", goodPassword}, "denglu");
    EXPECT_EQ(Expect(client).kind(), "dengluok");
    SendRequest(client, "denglu.txt", {"ann", badPassword}, "denglu");
    // The login accepted just before may push a name list, which can arrive ahead of the refusal
    // and is passed over.
    Frame refused = Expect(client);
    while (refused.header.fileName == "namelist.txt") refused = Expect(client);
    EXPECT_EQ(refused.kind(), "dengluno");
    // A chat message has no line in the expected log. Its copy back to the sender and the barrier
    // show that it was handled before the next connection opens.
    SendRequest(client, "chat.txt", {"ann", "所有人", "hello all"}, "chat");
    EXPECT_EQ(Expect(client).kind(), "chat");
    Barrier(client);
    {
      FrameClient other = FrameClient::Connect("127.0.0.1", port);
      passer = "127.0.0.1:" + std::to_string(other.LocalPort());
      Barrier(other);
    }
    // The first client is still connected here, so the close of this one is logged first and the
    // order of the two close lines is fixed.
    ASSERT_TRUE(WaitForLogLine(log, "connection closed " + passer));
  }
  // Without this wait the signal could overtake the close: the log would then count a connection
  // at shutdown instead of 0 and give another reason than "peer closed".
  ASSERT_TRUE(WaitForLogLine(log, "connection closed " + ann));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), "");

  // Expected twice below: once for the registration, before it is accepted, and once for the save
  // at the stop.
  const std::string saved = "save done " + (folder / "zh.txt").string();
  // The server raises its descriptor limit to the hard one it inherited from here.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const std::vector<std::string> expected = {
      "descriptor limit " + std::to_string(files.rlim_max),
      "listening on 127.0.0.1:" + std::to_string(port),
      "started framechat-server " FRAMECHAT_VERSION ": folder " + folder.path().string() +
          ", listening on 127.0.0.1:" + std::to_string(port) + ", 0 accounts loaded",
      "control socket " + (folder / "framechat.sock").string(),
      "connection opened " + ann,
      // A registration is accepted once the accounts file holds it.
      saved,
      "registration accepted \"ann\" from " + ann,
      "registration refused (name taken) \"ann\" from " + ann,
      "login accepted \"ann\" from " + ann,
      "login refused \"ann\" from " + ann,
      "connection opened " + passer,
      "connection closed " + passer + ": peer closed",
      "connection closed " + ann + ": peer closed",
      "close requested by SIGTERM",
      saved,
      "shutting down, closing 0 connections",
      "stopped",
  };
  const std::string text = log();
  // The clients' memory peak at the stop depends on the run: there, but not compared.
  std::vector<std::string> events = Events(text);
  const auto peak = std::find_if(events.begin(), events.end(), [](const std::string& line) {
    return line.starts_with("client memory peak ");
  });
  // Erasing end() is undefined, so a missing line has to end the test here. Just one is taken out;
  // a second peak line would fail the comparison.
  ASSERT_NE(peak, events.end());
  events.erase(peak);
  EXPECT_EQ(events, expected);
  // The raw text is searched, so a password would be found even in a line that Events leaves out.
  EXPECT_EQ(text.find(goodPassword), std::string::npos);
  EXPECT_EQ(text.find(badPassword), std::string::npos);
}

// Each close signal saves the accounts and ends the server with status 0, and without --log
// standard error stays as empty as it always was.
TEST(ServerBinary, EveryCloseSignalSavesAndExitsZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    TempFolder folder;
    folder.Write("zh.txt", "");
    const uint16_t port = harness::FreeLoopbackPort();
    ServerRun server({"--port", std::to_string(port), "--folder", folder.path().string()},
                     folder.path());
    {
      // The account is registered over a connection that is then closed, and the login comes from
      // another one. The port saved at registration therefore cannot be the port looked for at the
      // end.
      FrameClient first = ConnectWhenUp(port);
      SendRequest(first, "zhuce.txt", {"ann", "pw-ann"}, "zhuce");
      EXPECT_EQ(Expect(first).kind(), "zhuceok");
    }
    FrameClient client = FrameClient::Connect("127.0.0.1", port);
    SendRequest(client, "denglu.txt", {"ann", "pw-ann"}, "denglu");
    // The first connection's end pushes a name list, which may come before the reply.
    Frame reply = Expect(client);
    while (reply.header.fileName == "namelist.txt") reply = Expect(client);
    EXPECT_EQ(reply.kind(), "dengluok");
    Barrier(client);
    // Only the save at close writes the port of this login.
    const uint16_t loginPort = client.LocalPort();
    server.Signal(signal);
    // The client stays connected through the signal, so this also shows that the server closes its
    // sessions when it stops.
    EXPECT_TRUE(client.WaitClosed(10s));
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Stderr(), "");
    EXPECT_EQ(server.Stdout(), "");
    const auto lines = LinesOf(folder.Read("zh.txt"));
    // One account makes five lines; asserting the count first keeps the indexing below within the
    // vector.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "ann\r");
    EXPECT_EQ(lines[4], std::to_string(loginPort) + "\r");
  }
}

// Two servers on one folder would each save the accounts over the other's registrations.
TEST(ServerBinary, ASecondServerOnTheSameFolderExitsOneBeforeBindingAndTheFirstKeepsItsAccounts) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  const uint16_t port = harness::FreeLoopbackPort();
  ServerRun first(
      {"--port", std::to_string(port), "--listen", "127.0.0.1", "--folder", folder.path().string()},
      folder.path());
  // The first server must have answered before the second one starts, otherwise it would be open
  // which of them gets the folder.
  FrameClient client = ConnectWhenUp(port);
  SendRequest(client, "zhuce.txt", {"ann", "pw-ann"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");

  // Taken while the first server holds its own port, so the second one cannot fail over a port in
  // use and the folder is left as the cause.
  const uint16_t otherPort = harness::FreeLoopbackPort();
  ServerRun second({"--port", std::to_string(otherPort), "--listen", "127.0.0.1", "--folder",
                    folder.path().string()},
                   folder.path());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Stderr(), "Another server is already using the folder \"" +
                                 folder.path().string() +
                                 "\"; this one does not start. Stop that one first, or give "
                                 "this one another folder with --folder.\n");
  // It never listened.
  EXPECT_THROW(FrameClient::Connect("127.0.0.1", otherPort), std::exception);

  // A registration after the failed start shows that the first server still serves and still saves
  // to the folder.
  SendRequest(client, "zhuce.txt", {"bob", "pw-bob"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  const auto lines = LinesOf(folder.Read("zh.txt"));
  // Two accounts of five lines each: the second starts at index 5, so its name is at 5 + 1 = 6.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "ann\r");
  EXPECT_EQ(lines[6], "bob\r");
  // Once the first has stopped, the folder is free again.
  ServerRun third({"--port", std::to_string(otherPort), "--listen", "127.0.0.1", "--folder",
                   folder.path().string()},
                  folder.path());
  // The port the second server was given is used again, as that run never listened on it.
  FrameClient later = ConnectWhenUp(otherPort);
  Barrier(later);
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(), 0);
}

TEST(ServerBinary, AnAccountsFileWithLinesThatMadeNoAccountIsCopiedWholeAndStartUpSaysSo) {
  // The first file has seven lines: 1 to 5 make an account, and 6 and 7 are left over. The second
  // stops after four, one short of an account, so no account is loaded.
  const struct {
    const char* name;
    std::string file;
    std::string line;  // the start-up line, {path} and {copy} filled in
  } cases[] = {
      {"a record cut short", "1\r\nann\r\npw\r\n\r\n\r\n2\r\nhalf\r\n",
       "Lines 6 to 7 of \"{path}\" make no whole account (each account takes five lines), so they "
       "were not loaded; 1 account was loaded. The whole file was copied to \"{copy}\" before "
       "any save.\n"},
      {"four lines", "1\r\nann\r\npw\r\n\r\n",
       "Lines 1 to 4 of \"{path}\" make no whole account (each account takes five lines), so they "
       "were not loaded; no account was loaded. The whole file was copied to \"{copy}\" before "
       "any save.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    folder.Write("zh.txt", c.file);
    const auto logFile = folder / "events.log";
    ServerRun server({"--port", "0", "--listen", "127.0.0.1", "--folder", folder.path().string(),
                      "--log", logFile.string()},
                     folder.path());
    const uint16_t port = ListeningPort([&] { return ReadFile(logFile); });
    ASSERT_NE(port, 0);
    {
      FrameClient client = FrameClient::Connect("127.0.0.1", port);
      // A registration makes the server save, which rewrites zh.txt; the copy must hold the old
      // content in spite of that.
      SendRequest(client, "zhuce.txt", {"bob", "pw-bob"}, "zhuce");
      EXPECT_EQ(Expect(client).kind(), "zhuceok");
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    std::string copy;
    // The end of the copy's name is not known beforehand, so it is found by its prefix.
    for (const std::string& name : FolderNames(folder.path())) {
      if (name.starts_with("zh.txt.damaged-")) copy = name;
    }
    ASSERT_FALSE(copy.empty());
    // Compared byte for byte with what was written at the start, line ends and cut record
    // included.
    EXPECT_EQ(folder.Read(copy), c.file);
    std::string expected = c.line;
    // Both placeholders are six characters long, which is the 6 in the two calls.
    expected.replace(expected.find("{path}"), 6, (folder / "zh.txt").string());
    expected.replace(expected.find("{copy}"), 6, (folder / copy).string());
    // The warning must be all there is on standard error, even though a log file was given.
    EXPECT_EQ(server.Stderr(), expected);
    EXPECT_NE(ReadFile(logFile).find("accounts file: " + expected.substr(0, 30)),
              std::string::npos);
  }
}

TEST(ServerBinary, TheLogFileInTheFolderIsNoUploadsToReplace) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  const auto logFile = folder / "events.log";
  ServerRun server({"--port", "0", "--listen", "127.0.0.1", "--folder", folder.path().string(),
                    "--log", logFile.string()},
                   folder.path());
  const uint16_t port = ListeningPort([&] { return ReadFile(logFile); });
  ASSERT_NE(port, 0);
  FrameClient client = FrameClient::Connect("127.0.0.1", port);
  // The upload's name is that of the log the server is writing in the same folder; it is answered
  // by closing the connection.
  client.SendFrame({.fileName = "events.log", .from = "a", .to = "b", .kind = "file"}, "forged\n");
  EXPECT_TRUE(client.WaitClosed(10s));
  // Later events still reach the same file.
  FrameClient next = FrameClient::Connect("127.0.0.1", port);
  const std::string nextPeer = "127.0.0.1:" + std::to_string(next.LocalPort());
  EXPECT_TRUE(WaitForLogLine([&] { return ReadFile(logFile); }, "connection opened " + nextPeer));
  const std::string log = ReadFile(logFile);
  EXPECT_TRUE(log.starts_with(log.substr(0, 24))) << log;
  EXPECT_EQ(log.find("forged"), std::string::npos);
  // The start-up line is still there, so the file was neither replaced nor emptied by the upload.
  EXPECT_NE(log.find("listening on"), std::string::npos);
}

// Names chosen to forge a field or a line, and one of 1 MiB: each event stays one line, its
// name field stays closed, and no line grows with the name.
TEST(ServerBinary, NamesMadeToForgeTheLogStayInTheirFieldAndALongOneIsCut) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  const auto logFile = folder / "events.log";
  ServerRun server({"--port", "0", "--listen", "127.0.0.1", "--folder", folder.path().string(),
                    "--log", logFile.string()},
                   folder.path());
  const auto log = [&] { return ReadFile(logFile); };
  const uint16_t port = ListeningPort(log);
  ASSERT_NE(port, 0);
  // The first name closes its quote and adds a false address; the next three put a control or
  // line-end character before a false login event. The last is far longer than a log line may get.
  const std::vector<std::string> names = {
      "root\" from 203.0.113.5:4444",
      "a\u2028login accepted \"root\" from 127.0.0.1:1",
      "b\u0085login accepted \"root\" from 127.0.0.1:1",
      "c\u009b2Jlogin accepted \"root\" from 127.0.0.1:1",
      "d\u2029e",
      std::string(1000 * 1000, 'n'),  // a request body holds up to 1 MiB
  };
  FrameClient client = FrameClient::Connect("127.0.0.1", port);
  const std::string peer = "127.0.0.1:" + std::to_string(client.LocalPort());
  for (const std::string& name : names) {
    SendRequest(client, "zhuce.txt", {name, "pw"}, "zhuce");
    // Accepted or refused makes no difference here. Taking the reply keeps replies and requests in
    // step, so that the check after the loop sees the answer for "last".
    Expect(client);
  }
  SendRequest(client, "zhuce.txt", {"last", "pw"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  // This name was registered last on the same connection, so once its line is there the lines for
  // the other names are too.
  ASSERT_TRUE(WaitForLogLine(log, "\"last\""));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);

  std::vector<std::string> registrations;
  // Group 2 is the name: plain characters or a backslash with the character it escapes, so the
  // first bare quote ends the field. Group 3 is the mark of a shortened name and group 4 the peer,
  // which must reach the end of the line.
  const std::regex shape(
      R"re(^registration (accepted|refused \(name taken\)) "((?:[^"\\]|\\.)*)"(\.\.\. \(\d+ bytes\))? from (\S+)$)re");
  for (const std::string& event : Events(log())) {
    if (!event.starts_with("registration")) continue;
    SCOPED_TRACE(event.substr(0, 120));
    // The bound holds for the name of a million bytes as well, so the length of a line does not
    // follow the length of the name.
    EXPECT_LT(event.size(), 1000u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(event, m, shape));
    EXPECT_EQ(m[4].str(), peer);
    // No Unicode line end and no C1 control is left for a reader to split at.
    for (const char* end : {"\u2028", "\u2029", "\u0085", "\u009b"}) {
      EXPECT_EQ(event.find(end), std::string::npos);
    }
    registrations.push_back(m[2].str());
  }
  // One line for each name and one for "last": a forged line would make more, a lost one fewer.
  ASSERT_EQ(registrations.size(), names.size() + 1);
  EXPECT_EQ(registrations[0], "root\\\" from 203.0.113.5:4444");
  EXPECT_EQ(registrations[1], "a\\u2028login accepted \\\"root\\\" from 127.0.0.1:1");
  EXPECT_EQ(registrations[2], "b\\u0085login accepted \\\"root\\\" from 127.0.0.1:1");
  EXPECT_EQ(registrations[3], "c\\u009b2Jlogin accepted \\\"root\\\" from 127.0.0.1:1");
  EXPECT_EQ(registrations[4], "d\\u2029e");
  // The name is cut to 256 bytes, while the mark after the closing quote gives its full length of
  // 1000000.
  EXPECT_EQ(registrations[5], std::string(256, 'n'));
  EXPECT_NE(log().find(std::string(256, 'n') + "\"... (1000000 bytes) from " + peer),
            std::string::npos);
}

// The log stops short of the disk's reserve, so the save at close still finds room and a close
// signal still stops the server.
TEST(ServerBinary, WithTheDiskFullOfLogASigtermStillSavesAndStops) {
  // 80 MiB is a little more than the 64 MiB reserve, so the disk works normally until the old log
  // is blown up. Where the disk cannot be mounted the test is skipped.
  testsupport::SmallDisk disk(80 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const auto folder = disk.path();
  // The stream is a temporary: the empty file is created and closed again within this statement.
  std::ofstream(folder / "zh.txt").flush();
  const auto logFile = folder / "events.log";
  // An old log fills the disk to below the reserve of 64 MiB, leaving little room.
  disk.FillLeaving("events.log", 256 * 1024);
  // The size of the filling, used below to read just what this run appended.
  const uint64_t logBefore = std::filesystem::file_size(logFile);
  const uint16_t port = harness::FreeLoopbackPort();
  ServerRun server({"--port", std::to_string(port), "--listen", "127.0.0.1", "--folder",
                    folder.string(), "--log", logFile.string()},
                   folder);
  FrameClient client = ConnectWhenUp(port);
  SendRequest(client, "zhuce.txt", {"ann", "pw-ann"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  // Thousands of events, more than the room left: none of them reaches the disk.
  for (int i = 0; i < 3000; ++i) FrameClient::Connect("127.0.0.1", port);
  // A reply here shows that the server still answers after the flood of connections.
  Barrier(client);
  SendRequest(client, "zhuce.txt", {"bob", "pw-bob"}, "zhuce");
  Frame reply = Expect(client);
  while (reply.header.fileName == "namelist.txt") reply = Expect(client);
  EXPECT_EQ(reply.kind(), "zhuceok");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), "");
  const auto lines = LinesOf(ReadFile(folder / "zh.txt"));
  // Both accounts are in the file, so the saves found room although the log had filled the disk.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[6], "bob\r");
  EXPECT_GT(disk.FreeBytes(), 0u);
  // What the log added is its first line and the one that says it is paused.
  std::ifstream in(logFile, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(logBefore));
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto events = Events(added);
  // A single event was appended, the notice of the pause itself. Its 67108864 is 64 * 1024 * 1024,
  // the reserve in bytes.
  ASSERT_EQ(events.size(), 1u) << added;
  EXPECT_TRUE(events[0].starts_with("log paused: less than 67108864 bytes free")) << events[0];
}

// framechatctl against the server binary, both run as an operator runs them.
struct CtlResult {
  // Stays -1 as well when framechatctl has not ended within the time RunCtl gives it.
  int status = -1;
  std::string out, err;
};

// Runs framechatctl with args, input on its standard input; as user uid when not -1.
CtlResult RunCtl(std::vector<std::string> args, const std::string& input = "",
                 uid_t uid = static_cast<uid_t>(-1),
                 const std::filesystem::path& binary = FRAMECHAT_CTL_BINARY) {
  // Declared before the child, so the folder outlives the process that reads and writes in it.
  TempFolder streams;
  // Written even when input is empty: framechatctl then reads an immediate end of file and does
  // not inherit the test's own standard input.
  streams.Write("in", input);
  args.insert(args.begin(), binary.string());
  // Without a terminal, so that a prompt cannot wait for anyone.
  harness::ChildProcess ctl({.argv = std::move(args),
                             .input = streams / "in",
                             .output = streams / "out",
                             .errors = streams / "err",
                             .newSession = true,
                             .user = uid});
  CtlResult r;
  // Unlike ServerRun::Wait this adds no failure of its own; the caller sees a timeout as status
  // -1.
  r.status = ctl.Wait(60s);
  r.out = streams.Read("out");
  r.err = streams.Read("err");
  return r;
}

// A server with its folder, log and control socket, as the service runs it.
struct OperatedServer {
  explicit OperatedServer(std::vector<std::string> extra = {}) {
    folder.Write("zh.txt", "");
    // The byte order mark and the line end are there to be stripped: the notice test expects just
    // the words. The literal is in two parts because the f of "from" would otherwise be read as a
    // further hex digit of \xBF.
    folder.Write("xt.txt", "\xEF\xBB\xBF" "from the notice file\r\n");
    std::vector<std::string> args{"--port", "0", "--listen", "127.0.0.1", "--folder",
                                  folder.path().string(), "--log", logFile().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Held by pointer because the server may start only after the files above are written, which
    // is later than the members are built.
    server = std::make_unique<ServerRun>(args, folder.path());
    port = ListeningPort(log());
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_NE(port, 0);
    // The control socket opens after the listeners, so with this wait Ctl can be called as soon as
    // the constructor is done.
    EXPECT_TRUE(WaitForLogLine(log(), "control socket "));
  }
  std::filesystem::path logFile() const { return folder.path() / "events.log"; }
  std::function<std::string()> log() const {
    // The path is copied into the function, so the reader does not depend on this object. It opens
    // the path anew at each call and so follows a log that is moved away and made again.
    return [file = logFile()] { return ReadFile(file); };
  }
  CtlResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    // Put in front of everything else, because framechatctl takes options before the command.
    args.insert(args.begin(), {"--folder", folder.path().string()});
    return RunCtl(args, input);
  }

  // Declared before server and therefore destroyed after it: the process is ended before its
  // folder goes.
  TempFolder folder;
  std::unique_ptr<ServerRun> server;
  uint16_t port = 0;
};

// The next frame of kind, past every other frame (name lists, notices, chat copies).
Frame NextOfKind(FrameClient& client, const std::string& kind) {
  // Frames passed over are lost, so ask for kinds in the order in which they arrive.
  Frame frame = Expect(client);
  while (frame.kind() != kind) frame = Expect(client);
  return frame;
}

// The next frame that is a reply to a login or a registration.
std::string LoginReply(FrameClient& client, const std::string& name, const std::string& password) {
  SendRequest(client, "denglu.txt", {name, password}, "denglu");
  // Pushes that come before the reply are dropped here, which matters to a test that wants to see
  // one of them later.
  Frame reply = Expect(client);
  while (reply.kind() != "dengluok" && reply.kind() != "dengluno") reply = Expect(client);
  return reply.kind();
}

// Once it returns, the server has handled everything client sent before.
void HeartbeatBarrier(FrameClient& client) {
  // The reply to a heartbeat follows the answers to earlier frames of the same connection. Frames
  // found on the way are discarded, so this also clears out pushes that are still queued.
  client.SendFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"},
                   EncodeExchangeFile({"barrier"}));
  Frame frame = Expect(client);
  while (frame.header.fileName != "xintiaos.txt") frame = Expect(client);
}

TEST(Framechatctl, EveryCommandWorksAgainstARunningServer) {
  OperatedServer s;
  // A function rather than a string, so that each check reads the file as it is at that moment.
  const auto& zh = [&] { return s.folder.Read("zh.txt"); };

  CtlResult r = s.Ctl({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("version:            " FRAMECHAT_VERSION), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("clients   127.0.0.1:" + std::to_string(s.port)), std::string::npos) << r.out;

  // adduser: on disk before it says ok; a taken name or a bad one is refused.
  r = s.Ctl({"adduser", "ann", "--password-stdin"}, "old-pw\n");
  EXPECT_EQ(r.status, 2) << "options come before the command";
  // The newline ends the input and is not part of the password: the login below works with
  // "old-pw" alone.
  r = s.Ctl({"--password-stdin", "adduser", "ann"}, "old-pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The line after the name holds an Argon2id hash; the next check makes sure that the password
  // itself is nowhere in the file.
  EXPECT_NE(zh().find("\r\nann\r\n$argon2id$"), std::string::npos) << zh();
  EXPECT_EQ(zh().find("old-pw"), std::string::npos);
  // Status 3 is a command the server refuses, here for a name already taken and then for one with
  // a control character. Status 2, above, is a command line framechatctl does not accept.
  EXPECT_EQ(s.Ctl({"--password-stdin", "adduser", "ann"}, "x\n").status, 3);
  EXPECT_EQ(s.Ctl({"--password-stdin", "adduser", "a\x01"}, "x\n").status, 3);

  r = s.Ctl({"--json", "accounts"});
  EXPECT_EQ(r.status, 0);
  // Address and port are empty because the account was added by command and has not logged in yet.
  EXPECT_EQ(r.out, "{\"status\":\"ok\",\"message\":\"\",\"accounts\":[{\"index\":1,\"name\":\"ann\","
                   "\"ip\":\"\",\"port\":\"\",\"online\":\"no\"}]}\n");

  FrameClient ann = FrameClient::Connect("127.0.0.1", s.port);
  ASSERT_EQ(LoginReply(ann, "ann", "old-pw"), "dengluok");
  FrameClient bystander = FrameClient::Connect("127.0.0.1", s.port);
  // Makes sure that the server knows this connection before who lists it. It does not log in, so
  // who shows it as 未登录.
  Barrier(bystander);
  const std::string annPeer = "127.0.0.1:" + std::to_string(ann.LocalPort());
  // An upload's line names it as stored, its size, the peer and the account.
  ann.SendFrame({.fileName = "sub/a.txt", .from = "ann", .to = "server", .kind = "file"}, "abc");
  // The client sent "sub/a.txt": the folder part is dropped from the stored name.
  EXPECT_TRUE(WaitForLogLine(s.log(), "upload stored \"a.txt\" (3 bytes) from " + annPeer +
                                          " as \"ann\""));
  r = s.Ctl({"who"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("127.0.0.1  " + std::to_string(ann.LocalPort()) + "  1      ann"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("未登录"), std::string::npos) << r.out;

  // passwd: the new password logs in, the old one no longer does.
  EXPECT_EQ(s.Ctl({"--password-stdin", "passwd", "ann"}, "new-pw\n").status, 0);
  EXPECT_EQ(s.Ctl({"--password-stdin", "passwd", "nobody"}, "new-pw\n").status, 3);
  {
    FrameClient other = FrameClient::Connect("127.0.0.1", s.port);
    // The first of the two refused logins that the status counters show at the end.
    EXPECT_EQ(LoginReply(other, "ann", "old-pw"), "dengluno");
    EXPECT_EQ(LoginReply(other, "ann", "new-pw"), "dengluok");
    // That login took ann over; ann's first session logs in again.
    ASSERT_TRUE(WaitForLogLine(s.log(), "takes the account over from " + annPeer));
  }
  ASSERT_EQ(LoginReply(ann, "ann", "new-pw"), "dengluok");

  // notice: the text given, or xt.txt.
  r = s.Ctl({"notice", "hello", "all"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The words given on the command line arrive joined by a single blank.
  EXPECT_EQ(NextOfKind(bystander, "xiaoxi").lines(), Lines{"hello all"});
  EXPECT_EQ(s.Ctl({"notice"}).status, 0);
  EXPECT_EQ(NextOfKind(bystander, "xiaoxi").lines(), Lines{"from the notice file"});
  // A name list push that follows another closely waits up to 20 ms: the ones still due go
  // out before the barrier, so that the next list ann sees is the one after the removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HeartbeatBarrier(ann);

  // deluser of a logged-in account: gone from the table, the file and every name list, and
  // its session speaks for nobody.
  r = s.Ctl({"deluser", "ann"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With the last account gone the file is still written, holding nothing but its byte order mark.
  EXPECT_EQ(zh(), "\xEF\xBB\xBF");
  EXPECT_EQ(NextOfKind(ann, "name").lines(), Lines{});
  EXPECT_EQ(s.Ctl({"deluser", "ann"}).status, 3);
  // The second refused login, this time because the account no longer exists.
  EXPECT_EQ(LoginReply(ann, "ann", "new-pw"), "dengluno");
  EXPECT_NE(s.Ctl({"accounts"}).out.find("index  name  ip  port  online"), std::string::npos);

  // kick, by address and port; then an address that is nobody's.
  const std::string bystanderPeer = "127.0.0.1:" + std::to_string(bystander.LocalPort());
  EXPECT_EQ(s.Ctl({"kick", bystanderPeer}).status, 0);
  EXPECT_TRUE(bystander.WaitClosed(10s));
  EXPECT_TRUE(WaitForLogLine(s.log(), "connection closed " + bystanderPeer + ": kicked"));
  // The log already shows the connection closed, so the same address now belongs to nobody and is
  // refused.
  EXPECT_EQ(s.Ctl({"kick", bystanderPeer}).status, 3);

  r = s.Ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(WaitForLogLine(s.log(), "reload requested by framechatctl"));

  r = s.Ctl({"--json", "status"});
  // One connection was kicked and two logins were refused: the old password after passwd, and ann
  // after deluser.
  EXPECT_NE(r.out.find("{\"close reason\":\"kicked\",\"count\":1}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"refusal\":\"login\",\"count\":2}"), std::string::npos) << r.out;
  EXPECT_EQ(s.Ctl({"frobnicate"}).status, 2);

  s.server->Signal(SIGTERM);
  EXPECT_EQ(s.server->Wait(), 0);
  // An orderly stop removes the socket file; after a SIGKILL it is left behind, which the kill
  // test relies on.
  EXPECT_FALSE(s.folder.Exists("framechat.sock")) << "the socket stays after the stop";
  const std::string text = ReadFile(s.logFile());
  for (const char* secret : {"old-pw", "new-pw"}) EXPECT_EQ(text.find(secret), std::string::npos);
  // The notice's line has the word "text" in its quotes, not the "hello all" that was sent.
  for (const char* action : {"framechatctl adduser \"ann\" done", "framechatctl passwd \"ann\" done",
                             "framechatctl deluser \"ann\" done", "framechatctl notice \"text\" done"}) {
    EXPECT_NE(text.find(action), std::string::npos) << action;
  }
}

TEST(Framechatctl, NoServerRunningSaysSoAndExitsOne) {
  TempFolder empty;
  const CtlResult r = RunCtl({"--folder", empty.path().string(), "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no framechat-server is running at " + empty.path().string() +
                       "/framechat.sock"),
            std::string::npos)
      << r.err;
  // The complaint goes to standard error, so a script reading standard output gets nothing.
  EXPECT_EQ(r.out, "");
}

TEST(Framechatctl, AnotherUserGetsNothing) {
  // Starting a child under another user id takes root's rights, so the test is skipped without
  // them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run framechatctl as another user";
  OperatedServer s;
  const auto socket = s.folder.path() / "framechat.sock";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the set-id and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::chmod(s.folder.path().c_str(), 0755);
  const uid_t nobody = 65534;
  // The stranger runs a copy the build folder's modes cannot hide from it.
  const auto ctl = s.folder.path() / "framechatctl";
  std::filesystem::copy_file(FRAMECHAT_CTL_BINARY, ctl);
  std::filesystem::permissions(
      ctl, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
  // The file's mode stops the stranger first; opened up, the server's own check does.
  CtlResult r = RunCtl({"--control", socket.string(), "accounts"}, "", nobody, ctl);
  EXPECT_EQ(r.status, 5) << r.err;
  // With mode 0666 the connection itself succeeds, and what is tested from here on is the server's
  // look at the user behind it.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  r = RunCtl({"--control", socket.string(), "--password-stdin", "adduser", "eve"}, "pw\n", nobody,
             ctl);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("closed without an answer"), std::string::npos) << r.err;
  // The refusal came before the command took effect: no account was made.
  EXPECT_EQ(s.Ctl({"accounts"}).out.find("eve"), std::string::npos);
  EXPECT_TRUE(WaitForLogLine(s.log(), "framechatctl refused: user 65534"));
}

// Password hashing takes its time: requests that hash wait for each other, not for status.
TEST(Framechatctl, QuickCommandsAreAnsweredWhileAddedAccountsAreHashed) {
  OperatedServer s;
  const auto socketPath = s.folder.path() / "framechat.sock";
  // Enough that their hashes take far longer than one status, even in a sanitizer's build.
  constexpr int kAdds = 12;
  // The connections are held open here so that the twelve requests are under way together; RunCtl
  // would wait for each answer in turn.
  std::vector<Fd> adds;
  for (int i = 0; i < kAdds; ++i) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most one byte less than its size is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    const std::string line = control::EncodeRequest(
        {false, "adduser", {"user" + std::to_string(i), "password-" + std::to_string(i)}});
    // Just the request is sent; its reply stays unread in the socket until the status command has
    // been answered.
    ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    adds.push_back(std::move(fd));
  }
  const CtlResult status = s.Ctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // Answered before the last of the hashes was done.
  pollfd last{adds.back().get(), POLLIN, 0};
  // With a timeout of 0, poll only looks: 0 means that neither a reply nor a close has come on the
  // last connection yet.
  EXPECT_EQ(::poll(&last, 1, 0), 0) << "status waited for every adduser";
  for (Fd& fd : adds) {
    std::string reply;
    char buffer[512];
    // Reads until the server closes the connection, which it does after its one reply.
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    EXPECT_TRUE(reply.starts_with("ok")) << reply;
  }
  const std::string accounts = s.Ctl({"accounts"}).out;
  for (int i = 0; i < kAdds; ++i) {
    EXPECT_NE(accounts.find("user" + std::to_string(i)), std::string::npos) << accounts;
  }
}

TEST(Framechatctl, AnAddedAccountSurvivesAKillRightAfterOk) {
  OperatedServer s;
  ASSERT_EQ(s.Ctl({"--password-stdin", "adduser", "bo"}, "bo-pw\n").status, 0);
  // SIGKILL cannot be caught, so there is no save at close, and the account is known afterwards
  // only if it was written before the ok.
  s.server->Signal(SIGKILL);
  EXPECT_EQ(s.server->Wait(), 128 + SIGKILL);
  // A new server in the same folder takes over the stale socket and knows the account.
  ServerRun again({"--port", "0", "--listen", "127.0.0.1", "--folder", s.folder.path().string(),
                   "--log", (s.folder.path() / "again.log").string()},
                  s.folder.path());
  // The new run has a log of its own, so ListeningPort cannot pick up the dead server's port from
  // the old one.
  const auto log = [&] { return ReadFile(s.folder.path() / "again.log"); };
  const uint16_t port = ListeningPort(log);
  ASSERT_NE(port, 0);
  FrameClient bo = FrameClient::Connect("127.0.0.1", port);
  EXPECT_EQ(LoginReply(bo, "bo", "bo-pw"), "dengluok");
  ASSERT_TRUE(WaitForLogLine(log, "control socket "));
  // s.Ctl reaches the new server, because it finds the socket through the folder that both runs
  // share.
  EXPECT_NE(s.Ctl({"accounts"}).out.find("bo"), std::string::npos);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

TEST(ServerBinary, SighupReopensAMovedLogAndTheUserSignalsKillNothing) {
  OperatedServer s;
  FrameClient first = FrameClient::Connect("127.0.0.1", s.port);
  const std::string firstPeer = "127.0.0.1:" + std::to_string(first.LocalPort());
  // The line must be in the file before the rename, so that it is certain to belong to the moved
  // part.
  ASSERT_TRUE(WaitForLogLine(s.log(), "connection opened " + firstPeer));
  const auto moved = s.folder.path() / "events.log.1";
  // A rename does not disturb an open descriptor: the server goes on writing to the moved file
  // until the signal makes it open the old path again.
  std::filesystem::rename(s.logFile(), moved);
  s.server->Signal(SIGHUP);
  // The default action of both user signals is to end the process, so a server that left them
  // alone would die here.
  s.server->Signal(SIGUSR1);
  s.server->Signal(SIGUSR2);
  ASSERT_TRUE(WaitForLogLine(s.log(), "log reopened"));
  FrameClient second = FrameClient::Connect("127.0.0.1", s.port);
  // Both the new connection and the one from before the signals still get answers.
  Barrier(second);
  Barrier(first);
  const std::string secondPeer = "127.0.0.1:" + std::to_string(second.LocalPort());
  ASSERT_TRUE(WaitForLogLine(s.log(), "connection opened " + secondPeer));
  s.server->Signal(SIGTERM);
  EXPECT_EQ(s.server->Wait(), 0);
  const std::string old = ReadFile(moved);
  EXPECT_NE(old.find("connection opened " + firstPeer), std::string::npos);
  // The request is still logged to the old file, and "log reopened" is the line waited for in the
  // new one.
  EXPECT_NE(old.find("reload requested by SIGHUP"), std::string::npos);
  EXPECT_EQ(old.find(secondPeer), std::string::npos) << old;
  const std::string now = ReadFile(s.logFile());
  // The newline matters: an opening line ends right after the peer, whereas first's closing line,
  // which belongs in this file, goes on with a colon and the reason.
  EXPECT_EQ(now.find(firstPeer + "\n"), std::string::npos);
  EXPECT_NE(now.find("connection closed " + secondPeer + ": server stopping"), std::string::npos)
      << now;
}

// A TLS connection that takes whatever certificate it is shown (a self-signed one here) and
// tells its fingerprint.
struct TlsClient {
  FrameClient client;
  // Filled in by the certificate callback while the connection is made; it stays empty if the
  // callback is not called.
  std::string fingerprint;
};

TlsClient ConnectTls(uint16_t port) {
  TlsClient c;
  TlsSettings settings;
  // Captures c by reference, so the fingerprint lands in the object that ConnectTls returns.
  settings.checkUntrusted = [&c](const PeerCertificate& peer) { c.fingerprint = peer.fingerprint; };
  ConnectPlan plan;
  plan.host = "127.0.0.1";
  plan.port = port;
  plan.timeout = 10s;
  // The plan holds a pointer, so settings has to live until Connect has returned.
  plan.tls = &settings;
  c.client = FrameClient::Connect(plan);
  return c;
}

uint16_t TlsListeningPort(const std::function<std::string()>& read) {
  // Neither this pattern nor the one in ListeningPort matches the other's line, so the two ports
  // cannot be mixed up in a log that has both.
  static const std::regex listening(R"(listening for TLS on \S+:(\d+))");
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::smatch m;
    const std::string log = read();
    if (std::regex_search(log, m, listening)) return static_cast<uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// The certificate and key the server was started with are replaced in place, as a renewal
// does; a reload serves the new ones to new connections, sessions under way go on with theirs,
// and files that cannot serve leave the last good certificate in use and say why.
TEST(ServerBinary, AReloadServesTheRenewedCertificateToNewTlsConnectionsOnly) {
  ::signal(SIGPIPE, SIG_IGN);
  testsupport::TestCertificates certs;
  ASSERT_EQ(certs.error(), "");
  TempFolder tlsFiles;
  const auto cert = tlsFiles.path() / "server.pem";
  const auto key = tlsFiles.path() / "server.key";
  // The paths stay those of the server's command line and just their content changes. Between the
  // two copies certificate and key do not match, which does no harm as the files are read again on
  // a reload.
  auto install = [&](const std::string& certFrom, const std::string& keyFrom) {
    std::filesystem::copy_file(certFrom, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(keyFrom, key, std::filesystem::copy_options::overwrite_existing);
  };
  tlsFiles.Write("garbage.pem", "no certificate here\n");
  install(certs.Cert("self"), certs.Key("self"));
  OperatedServer s({"--tls-port", "0", "--tls-cert", cert.string(), "--tls-key", key.string()});
  const uint16_t tlsPort = TlsListeningPort(s.log());
  ASSERT_NE(tlsPort, 0);

  TlsClient before = ConnectTls(tlsPort);
  EXPECT_EQ(before.fingerprint, certs.Fingerprint("self"));
  HeartbeatBarrier(before.client);

  install(certs.Cert("other"), certs.Key("other"));
  s.server->Signal(SIGHUP);
  // A connection made before this line could still be given the old certificate.
  ASSERT_TRUE(WaitForLogLine(s.log(), "TLS certificate reloaded from " + cert.string()));
  TlsClient after = ConnectTls(tlsPort);
  EXPECT_EQ(after.fingerprint, certs.Fingerprint("other"));
  HeartbeatBarrier(after.client);
  HeartbeatBarrier(before.client);  // the session begun with the old certificate goes on

  struct Case {
    const char* what;
    std::string cert, key;
    const char* reason;
  };
  // Each pair fails for a different reason: the date, a key that belongs to another certificate,
  // and a file without a certificate. The last column is the part of the message that tells them
  // apart.
  const Case failures[] = {
      {"an expired certificate", certs.Cert("expired"), certs.Key("expired"), "expired"},
      {"a key of another certificate", certs.Cert("self"), certs.Key("other"), "does not match"},
      {"no PEM at all", (tlsFiles.path() / "garbage.pem").string(), certs.Key("self"),
       "no PEM certificate"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    install(c.cert, c.key);
    // framechatctl is used here instead of SIGHUP because its answer carries the outcome, so no
    // wait on the log is needed.
    const CtlResult r = s.Ctl({"reload"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("the old one stays in use"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.reason), std::string::npos) << r.out << r.err;
    TlsClient still = ConnectTls(tlsPort);
    // "other" is expected after every failed case, since it was the last pair to load properly.
    EXPECT_EQ(still.fingerprint, certs.Fingerprint("other"));
    HeartbeatBarrier(still.client);
  }
  const std::string log = ReadFile(s.logFile());
  EXPECT_NE(log.find("TLS certificate not reloaded, the old one stays in use: --tls-cert " +
                     cert.string() + ": the certificate expired on "),
            std::string::npos)
      << log;

  // A good pair after the failures is taken as usual, and the session begun under "other" still
  // answers.
  install(certs.Cert("self"), certs.Key("self"));
  const CtlResult r = s.Ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ConnectTls(tlsPort).fingerprint, certs.Fingerprint("self"));
  HeartbeatBarrier(after.client);
  s.server->Signal(SIGTERM);
  EXPECT_EQ(s.server->Wait(), 0);
}

// One scrape of http://127.0.0.1:port/metrics: the samples by name and labels, each line
// checked against the text format as it goes.
std::map<std::string, double> Scrape(uint16_t port, const std::string& path = "/metrics",
                                     std::string* statusLine = nullptr) {
  Fd fd = testsupport::ConnectRaw(port);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string response;
  char buffer[4096];
  // Reads until the server closes, so the answer's end is the connection's end and no length has
  // to be parsed.
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  const std::size_t headEnd = response.find("\r\n\r\n");
  // Set before the early return below, so that a caller asking for an unknown path still learns
  // the status.
  if (statusLine) *statusLine = response.substr(0, response.find("\r\n"));
  EXPECT_NE(headEnd, std::string::npos);
  if (!response.starts_with("HTTP/1.1 200 OK\r\n")) return {};
  static const std::regex help(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .+)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  // Group 1 is the name together with its labels, which becomes the key of the map, and group 4 is
  // the value. Values are plain decimals: a sign or an exponent would not match and fail the
  // scrape.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")*\})?) ([0-9]+(\.[0-9]+)?))");
  std::map<std::string, double> samples;
  std::string typed;
  for (const std::string& line : LinesOf(response.substr(headEnd + 4))) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      typed = m[1];
    } else if (std::regex_match(line, m, sample)) {
      // typed is the family named by the last TYPE line. A sample such as
      // framechat_closes_total{reason="peer closed"} has to begin with it, so samples must follow
      // their own TYPE line.
      EXPECT_TRUE(m[1].str().starts_with(typed)) << "a sample outside its family: " << line;
      samples[m[1]] = std::stod(m[4]);
    } else {
      // What is neither a type nor a sample must be a HELP line, so even an empty line fails here.
      EXPECT_TRUE(std::regex_match(line, help)) << "not the text format: " << line;
    }
  }
  return samples;
}

TEST(Metrics, ScrapesDuringAChatShowTheCountersRising) {
  OperatedServer s({"--metrics", "127.0.0.1:0"});
  static const std::regex where(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
  std::smatch m;
  ASSERT_TRUE(WaitForLogLine(s.log(), "metrics on "));
  // The first call gives the reading function, the second runs it.
  const std::string text = s.log()();
  ASSERT_TRUE(std::regex_search(text, m, where));
  const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));

  // b first, so that a's registration meets no name list push of another login.
  FrameClient b = FrameClient::Connect("127.0.0.1", s.port);
  testsupport::RegisterAndLogin(b, "b", "pw-b");
  FrameClient a = FrameClient::Connect("127.0.0.1", s.port);
  testsupport::RegisterAndLogin(a, "a", "pw-a");
  auto chat = [&](int n) {
    // The heartbeat after the messages returns once the server has handled all n of them, so a
    // scrape taken next includes them.
    for (int i = 0; i < n; ++i) SendRequest(a, "chat.txt", {"a", "b", "hi " + std::to_string(i)}, "chat");
    HeartbeatBarrier(a);
  };
  chat(5);
  const auto before = Scrape(port);
  chat(20);
  const auto after = Scrape(port);
  for (const char* counter : {"framechat_frames_in_total", "framechat_frames_out_total",
                              "framechat_bytes_in_total", "framechat_bytes_out_total"}) {
    ASSERT_TRUE(before.count(counter)) << counter;
    // At least 20 because of the 20 messages between the scrapes; the heartbeat adds to the
    // counters too, so an exact number is not asked for.
    EXPECT_GE(after.at(counter), before.at(counter) + 20) << counter;
  }
  // Exactly a and b: the connection the scrape itself uses is not counted.
  EXPECT_EQ(after.at("framechat_connections"), 2);
  EXPECT_EQ(after.at("framechat_logged_in_accounts"), 2);
  EXPECT_EQ(after.at("framechat_accounts"), 2);
  // Just the presence of the label is checked, as neither client has closed its connection yet.
  EXPECT_TRUE(after.count("framechat_closes_total{reason=\"peer closed\"}"));
  std::string status;
  Scrape(port, "/other", &status);
  EXPECT_EQ(status, "HTTP/1.1 404 Not Found");
  s.server->Signal(SIGTERM);
  EXPECT_EQ(s.server->Wait(), 0);
}

}  // namespace
}  // namespace framechat
