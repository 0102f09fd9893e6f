// The installed program as an operator runs it: framechat-server in a child process with a
// command line, talked to over real loopback connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/frame_client.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"
#include "transport/exchange_file.h"
#include "transport/fd.h"
#include "transport/frame_header.h"

extern char** environ;

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TempFolder;
using Clock = std::chrono::steady_clock;

// The server binary in a child process. Standard output and standard error go to files of
// their own; without a display, the server runs headless whatever it was built with.
class ServerRun {
 public:
  ServerRun(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::vector<std::string> argStore{FRAMECHAT_SERVER_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
          entry.starts_with("QT_QPA_PLATFORM=")) {
        continue;
      }
      envp.push_back(*e);
    }
    envp.push_back(nullptr);
    Fd out(::open((streams_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd err(::open((streams_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out.get(), STDOUT_FILENO);
      ::dup2(err.get(), STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

  ~ServerRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The exit status, 128 + the signal when one ended it, or -1 when it is still running after
  // the guard (it is then killed).
  int Wait(std::chrono::seconds guard = 30s) {
    if (pid_ <= 0) return status_;
    const auto deadline = Clock::now() + guard;
    int raw = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) return -1;
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        ADD_FAILURE() << "the server did not end in time";
        return status_ = -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  std::string Stdout() const { return streams_.Read("stdout"); }
  std::string Stderr() const { return streams_.Read("stderr"); }

 private:
  TempFolder streams_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The events of a log, each without its timestamp; a line without one fails the test.
std::vector<std::string> Events(const std::string& log) {
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
  std::vector<std::string> events;
  std::string previous;
  for (const std::string& line : LinesOf(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, stamped)) {
      ADD_FAILURE() << "no timestamp: " << line;
      continue;
    }
    EXPECT_GE(line.substr(0, 24), previous) << "time went back: " << line;
    previous = line.substr(0, 24);
    events.push_back(m[1].str());
  }
  return events;
}

// Waits until the log, read by read(), holds a line with text; the log's own thread writes it
// a moment after the event.
bool WaitForLogLine(const std::function<std::string()>& read, const std::string& text) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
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
    if (std::regex_search(log, m, listening)) return static_cast<uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// A port that was free a moment ago, chosen by the system, for the options that need one
// given. Nothing else on the loopback takes it in the meantime in practice.
uint16_t FreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Connects once the server listens on 127.0.0.1:port.
FrameClient ConnectWhenUp(uint16_t port) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    try {
      return FrameClient::Connect("127.0.0.1", port);
    } catch (const std::exception&) {
      if (Clock::now() > deadline) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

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
  const std::string body = EncodeExchangeFile({"over six"});
  const std::string frame =
      BuildHeaderLine("xintiao.txt", static_cast<int64_t>(body.size()), "c", "server", "xintiao") +
      body;
  if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    return false;
  }
  std::string got;
  const auto deadline = Clock::now() + 10s;
  while (got.find("与服务器连接成功！") == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got.find("xintiaos.txt|") == 0 && got.find("over six") != std::string::npos;
}

std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
    const uint16_t port = FreePort();
    ServerRun server({"--folder", folder.path().string(), "--port", std::to_string(port), "--log",
                      (folder / "events.log").string(), c.option},
                     folder.path());
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(LinesOf(server.Stdout()).at(0), c.firstLine);
    EXPECT_EQ(server.Stderr(), "");
    EXPECT_TRUE(FolderNames(folder.path()).empty());
  }
}

TEST(ServerBinary, ABadCommandLineExitsTwoWithOneLineAndTouchesNothing) {
  TempFolder folder;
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
    if (c.args[0] != "--log") args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerRun server(args, folder.path());
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_EQ(server.Stderr(), "framechat-server: " + c.message + "\n");
    EXPECT_EQ(server.Stdout(), "");
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"afile"});
  }
}

TEST(ServerBinary, ServesOnTheGivenPortAndKeepsEverythingInTheGivenFolder) {
  TempFolder top;
  std::filesystem::create_directory(top / "data");
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ServerRun server({"--port", std::to_string(port), "--listen", "127.0.0.1", "--folder", "data"},
                   top.path());
  {
    FrameClient client = ConnectWhenUp(port);
    SendRequest(client, "zhuce.txt", {"ann", "pw-ann"}, "zhuce");
    EXPECT_EQ(Expect(client).kind(), "zhuceok");
    client.SendFrame("upload.bin", "payload", "ann", "server", "file");
    Barrier(client);
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(),
            "Cannot open file \"" + (top / "data" / "zh.txt").string() +
                "\". No such file or directory\n");
  EXPECT_EQ(ReadFile(top / "data" / "upload.bin"), "payload");
  EXPECT_NE(ReadFile(top / "data" / "zh.txt").find("ann"), std::string::npos);
  EXPECT_EQ(FolderNames(top.path()), std::vector<std::string>{"data"});
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::path(FRAMECHAT_SERVER_BINARY).parent_path() / "upload.bin"));
}

TEST(ServerBinary, AnIpv6ListenerServesIpv6ClientsAndShowsIpv4ClientsAsIpv4) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  TempFolder folder;
  folder.Write("zh.txt", "");
  ServerRun server({"--listen", "::", "--port", "0", "--folder", folder.path().string(), "--log"},
                   folder.path());
  const auto log = [&] { return server.Stderr(); };
  const uint16_t port = ListeningPort(log);
  ASSERT_NE(port, 0) << server.Stderr();
  {
    FrameClient client = FrameClient::Connect("127.0.0.1", port);
    const std::string peer = "127.0.0.1|" + std::to_string(client.LocalPort());
    testsupport::RegisterAndLogin(client, "ann", "pw-ann");
    client.SendFrame("x.txt", "", "ann", "server", "name");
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
  EXPECT_EQ(LinesOf(folder.Read("zh.txt")).at(3), "127.0.0.1\r");
}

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
  const std::string goodPassword = "Secret-Good-1";
  const std::string badPassword = "Secret-Bad-2";
  std::string ann, passer;
  {
    FrameClient client = FrameClient::Connect("127.0.0.1", port);
    ann = "127.0.0.1:" + std::to_string(client.LocalPort());
    SendRequest(client, "zhuce.txt", {"ann", goodPassword}, "zhuce");
    EXPECT_EQ(Expect(client).kind(), "zhuceok");
    SendRequest(client, "zhuce.txt", {"ann", badPassword}, "zhuce");
    EXPECT_EQ(Expect(client).kind(), "zhuceno");
    SendRequest(client, "denglu.txt", {"ann", goodPassword}, "denglu");
    EXPECT_EQ(Expect(client).kind(), "dengluok");
    SendRequest(client, "denglu.txt", {"ann", badPassword}, "denglu");
    Frame refused = Expect(client);
    while (refused.header.fileName == "namelist.txt") refused = Expect(client);
    EXPECT_EQ(refused.kind(), "dengluno");
    SendRequest(client, "chat.txt", {"ann", "所有人", "hello all"}, "chat");
    EXPECT_EQ(Expect(client).kind(), "chat");
    Barrier(client);
    {
      FrameClient other = FrameClient::Connect("127.0.0.1", port);
      passer = "127.0.0.1:" + std::to_string(other.LocalPort());
      Barrier(other);
    }
    ASSERT_TRUE(WaitForLogLine(log, "connection closed " + passer));
  }
  ASSERT_TRUE(WaitForLogLine(log, "connection closed " + ann));
  server.Signal(SIGHUP);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), "");

  const std::string saved = "save done " + (folder / "zh.txt").string();
  // The server raises its descriptor limit to the hard one it inherited from here.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const std::vector<std::string> expected = {
      "descriptor limit " + std::to_string(files.rlim_max),
      "listening on 127.0.0.1:" + std::to_string(port),
      "connection opened " + ann,
      // A registration is accepted once the accounts file holds it.
      saved,
      "registration accepted \"ann\" from " + ann,
      "registration refused (name taken) \"ann\" from " + ann,
      "login accepted \"ann\" from " + ann,
      "login refused \"ann\" from " + ann,
      "connection opened " + passer,
      "connection closed " + passer,
      "connection closed " + ann,
      "close requested by SIGHUP",
      saved,
      "shutting down, closing 0 connections",
      "stopped",
  };
  const std::string text = log();
  EXPECT_EQ(Events(text), expected);
  EXPECT_EQ(text.find(goodPassword), std::string::npos);
  EXPECT_EQ(text.find(badPassword), std::string::npos);
}

// Each close signal saves the accounts and ends the server with status 0, and without --log
// standard error stays as empty as it always was.
TEST(ServerBinary, EveryCloseSignalSavesAndExitsZero) {
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    TempFolder folder;
    folder.Write("zh.txt", "");
    const uint16_t port = FreePort();
    ServerRun server({"--port", std::to_string(port), "--folder", folder.path().string()},
                     folder.path());
    {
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
    EXPECT_TRUE(client.WaitClosed(10s));
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Stderr(), "");
    EXPECT_EQ(server.Stdout(), "");
    const auto lines = LinesOf(folder.Read("zh.txt"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "ann\r");
    EXPECT_EQ(lines[4], std::to_string(loginPort) + "\r");
  }
}

// Two servers on one folder would each save the accounts over the other's registrations.
TEST(ServerBinary, ASecondServerOnTheSameFolderExitsOneBeforeBindingAndTheFirstKeepsItsAccounts) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  const uint16_t port = FreePort();
  ServerRun first(
      {"--port", std::to_string(port), "--listen", "127.0.0.1", "--folder", folder.path().string()},
      folder.path());
  FrameClient client = ConnectWhenUp(port);
  SendRequest(client, "zhuce.txt", {"ann", "pw-ann"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");

  const uint16_t otherPort = FreePort();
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

  SendRequest(client, "zhuce.txt", {"bob", "pw-bob"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  const auto lines = LinesOf(folder.Read("zh.txt"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "ann\r");
  EXPECT_EQ(lines[6], "bob\r");
  // Once the first has stopped, the folder is free again.
  ServerRun third({"--port", std::to_string(otherPort), "--listen", "127.0.0.1", "--folder",
                   folder.path().string()},
                  folder.path());
  FrameClient later = ConnectWhenUp(otherPort);
  Barrier(later);
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(), 0);
}

TEST(ServerBinary, AnAccountsFileWithLinesThatMadeNoAccountIsCopiedWholeAndStartUpSaysSo) {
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
      SendRequest(client, "zhuce.txt", {"bob", "pw-bob"}, "zhuce");
      EXPECT_EQ(Expect(client).kind(), "zhuceok");
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    std::string copy;
    for (const std::string& name : FolderNames(folder.path())) {
      if (name.starts_with("zh.txt.damaged-")) copy = name;
    }
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(folder.Read(copy), c.file);
    std::string expected = c.line;
    expected.replace(expected.find("{path}"), 6, (folder / "zh.txt").string());
    expected.replace(expected.find("{copy}"), 6, (folder / copy).string());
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
  client.SendFrame("events.log", "forged\n", "a", "b", "file");
  EXPECT_TRUE(client.WaitClosed(10s));
  // Later events still reach the same file.
  FrameClient next = FrameClient::Connect("127.0.0.1", port);
  const std::string nextPeer = "127.0.0.1:" + std::to_string(next.LocalPort());
  EXPECT_TRUE(WaitForLogLine([&] { return ReadFile(logFile); }, "connection opened " + nextPeer));
  const std::string log = ReadFile(logFile);
  EXPECT_TRUE(log.starts_with(log.substr(0, 24))) << log;
  EXPECT_EQ(log.find("forged"), std::string::npos);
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
    Expect(client);
  }
  SendRequest(client, "zhuce.txt", {"last", "pw"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  ASSERT_TRUE(WaitForLogLine(log, "\"last\""));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);

  std::vector<std::string> registrations;
  const std::regex shape(
      R"re(^registration (accepted|refused \(name taken\)) "((?:[^"\\]|\\.)*)"(\.\.\. \(\d+ bytes\))? from (\S+)$)re");
  for (const std::string& event : Events(log())) {
    if (!event.starts_with("registration")) continue;
    SCOPED_TRACE(event.substr(0, 120));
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
  ASSERT_EQ(registrations.size(), names.size() + 1);
  EXPECT_EQ(registrations[0], "root\\\" from 203.0.113.5:4444");
  EXPECT_EQ(registrations[1], "a\\u2028login accepted \\\"root\\\" from 127.0.0.1:1");
  EXPECT_EQ(registrations[2], "b\\u0085login accepted \\\"root\\\" from 127.0.0.1:1");
  EXPECT_EQ(registrations[3], "c\\u009b2Jlogin accepted \\\"root\\\" from 127.0.0.1:1");
  EXPECT_EQ(registrations[4], "d\\u2029e");
  EXPECT_EQ(registrations[5], std::string(256, 'n'));
  EXPECT_NE(log().find(std::string(256, 'n') + "\"... (1000000 bytes) from " + peer),
            std::string::npos);
}

// The log stops short of the disk's reserve, so the save at close still finds room and a close
// signal still stops the server.
TEST(ServerBinary, WithTheDiskFullOfLogASigtermStillSavesAndStops) {
  testsupport::SmallDisk disk(80 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const auto folder = disk.path();
  std::ofstream(folder / "zh.txt").flush();
  const auto logFile = folder / "events.log";
  // An old log fills the disk to below the reserve of 64 MiB, leaving little room.
  disk.FillLeaving("events.log", 256 * 1024);
  const uint64_t logBefore = std::filesystem::file_size(logFile);
  const uint16_t port = FreePort();
  ServerRun server({"--port", std::to_string(port), "--listen", "127.0.0.1", "--folder",
                    folder.string(), "--log", logFile.string()},
                   folder);
  FrameClient client = ConnectWhenUp(port);
  SendRequest(client, "zhuce.txt", {"ann", "pw-ann"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  // Thousands of events, more than the room left: none of them reaches the disk.
  for (int i = 0; i < 3000; ++i) FrameClient::Connect("127.0.0.1", port);
  Barrier(client);
  SendRequest(client, "zhuce.txt", {"bob", "pw-bob"}, "zhuce");
  Frame reply = Expect(client);
  while (reply.header.fileName == "namelist.txt") reply = Expect(client);
  EXPECT_EQ(reply.kind(), "zhuceok");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Stderr(), "");
  const auto lines = LinesOf(ReadFile(folder / "zh.txt"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[6], "bob\r");
  EXPECT_GT(disk.FreeBytes(), 0u);
  // What the log added is its first line and the one that says it is paused.
  std::ifstream in(logFile, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(logBefore));
  std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto events = Events(added);
  ASSERT_EQ(events.size(), 1u) << added;
  EXPECT_TRUE(events[0].starts_with("log paused: less than 67108864 bytes free")) << events[0];
}

}  // namespace
}  // namespace framechat
