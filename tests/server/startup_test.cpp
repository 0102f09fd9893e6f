// Start-up and shutdown, in process and as the headless server process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/headless_host.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TempFolder;
using testsupport::TestServer;

// Start throws for the missing file, but only after the server has begun to listen: the client
// below connects and registers all the same. The test calls Start itself, because
// TestServer::Start would catch the exception.
TEST(Startup, WithoutAnAccountsFileReportsOneErrorAndStillServesAndSavesAtClose) {
  TestServer::Options options;
  options.createAccountsFile = false;
  options.start = false;
  TestServer server(options);
  bool timerCreated = false;
  std::string error;
  try {
    server.core().Start([&] { timerCreated = true; });
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Cannot open file \"" + (server.folder() / "zh.txt").string() +
                       "\". No such file or directory");
  EXPECT_FALSE(timerCreated);  // no notice during this run

  FrameClient client = server.Connect();
  SendRequest(client, "zhuce.txt", {"ann", "pw"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  server.core().SaveAtClose();
  std::string saved = server.folder().Read("zh.txt");
  // In the file the name stands on its own line with the password's Argon2id hash on the next. The
  // search starts with a line end, so it can't match the tail of a longer name.
  EXPECT_NE(saved.find("\r\nann\r\n$argon2id$"), std::string::npos) << saved;
}

// The constructor keeps the start-up error instead of throwing it. Closing then creates the file
// that was missing, holding nothing but the three bytes of the UTF-8 byte order mark.
TEST(Startup, ClosingAfterAStartWithNoRegistrationWritesAnEmptyAccountsFile) {
  TestServer::Options options;
  options.createAccountsFile = false;
  TestServer server(options);
  server.core().SaveAtClose();
  EXPECT_EQ(server.folder().Read("zh.txt"), "\xEF\xBB\xBF");
}

// Unlike a missing accounts file, a failed bind must keep SaveAtClose from writing. This server
// never read its accounts, and saving would replace the file with an empty list.
TEST(Startup, APortInUseReportsTheBindErrorAndClosingWritesNothing) {
  TestServer first;
  TempFolder folder;
  folder.Write("zh.txt", "keep me");
  ServerConfig config;
  config.address = "127.0.0.1";
  config.port = first.port();
  config.programFolder = config.workingFolder = folder.path();
  ServerCore second(config, nullptr);
  std::string error;
  try {
    second.Start(nullptr);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kBind);
    error = e.what();
  }
  EXPECT_NE(error.find("Could not bind socket"), std::string::npos) << error;
  second.SaveAtClose();
  second.Stop();
  EXPECT_EQ(folder.Read("zh.txt"), "keep me");
}

// The headless server as its own process: start-up errors on standard error, SIGTERM for close.
class HeadlessProcess {
 public:
  // Forks and runs the host in the child, with its error messages going into a pipe that the
  // parent reads.
  HeadlessProcess(const TempFolder& folder, uint16_t port) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    pid_ = ::fork();
    // The child has to leave through _exit. Returning would run the rest of the test a second
    // time, and the destructors of the copied objects would delete the folder the parent still
    // uses.
    if (pid_ == 0) {
      ::close(pipeFds[0]);
      ServerConfig config;
      config.address = "127.0.0.1";
      config.port = port;
      config.programFolder = config.workingFolder = folder.path();
      config.executableName = "framechat-server";
      int errFd = pipeFds[1];
      HeadlessHost host(config, [errFd](const std::string& message) {
        std::string line = message + "\n";
        (void)!::write(errFd, line.data(), line.size());
      });
      ::_exit(host.Run());
    }
    ::close(pipeFds[1]);
    // The parent has closed its own writing end, so reading meets the end of the pipe once the
    // child is gone. With that end open, Errors would block for ever.
    errFd_ = pipeFds[0];
  }
  ~HeadlessProcess() {
    // Wait sets pid_ to -1, and kill with -1 signals every process the caller may reach. The check
    // keeps a finished child from leading to that; it also reaps a child that a failed test left
    // running.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (errFd_ >= 0) ::close(errFd_);
  }
  // Call it only before Wait, while pid_ still names the child.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Gives the exit status, or 128 plus the signal's number if a signal ended the child, as shells
  // do: SIGKILL, number 9, gives 137. A test that expects 0 thus also notices a crash.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Everything written to the error stream so far (call after Wait).
  std::string Errors() {
    // Reads until the pipe ends, which happens only when the child has exited; before that it
    // would block.
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(errFd_, buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
};

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket again. Nothing reserves the port after that, so use it at once.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

FrameClient ConnectWithRetry(uint16_t port) {
  // The child needs a moment before it listens. 500 tries with 10 ms between them give it about
  // five seconds; the last try stands outside the loop so that its error reaches the test.
  for (int i = 0; i < 500; ++i) {
    try {
      return FrameClient::Connect("127.0.0.1", port);
    } catch (const Error&) {
      usleep(10000);
    }
  }
  return FrameClient::Connect("127.0.0.1", port);
}

TEST(Headless, SigtermClosesEveryClientSavesTheBindingsAndExitsZero) {
  TempFolder folder;
  // An empty accounts file is enough for a start without complaint. Without it the check for an
  // empty error stream below would fail.
  folder.Write("zh.txt", "");
  uint16_t port = FreePort();
  HeadlessProcess server(folder, port);
  FrameClient a = ConnectWithRetry(port);
  SendRequest(a, "zhuce.txt", {"ann", "pw"}, "zhuce");
  ASSERT_EQ(Expect(a).kind(), "zhuceok");
  FrameClient b = ConnectWithRetry(port);
  SendRequest(b, "denglu.txt", {"ann", "pw"}, "denglu");
  ASSERT_EQ(Expect(b).kind(), "dengluok");
  server.Signal(SIGTERM);
  EXPECT_TRUE(a.WaitClosed(10s));
  EXPECT_TRUE(b.WaitClosed(10s));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), "");
  // The login moved the binding to b's port; the save at close keeps it.
  std::string saved = folder.Read("zh.txt");
  EXPECT_NE(saved.find("\r\n127.0.0.1\r\n" + std::to_string(b.LocalPort()) + "\r\n"),
            std::string::npos)
      << saved;
}

// No request is sent first, so this also covers closing with a client that has only connected.
TEST(Headless, SigintStandsForClosingToo) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  uint16_t port = FreePort();
  HeadlessProcess server(folder, port);
  FrameClient a = ConnectWithRetry(port);
  server.Signal(SIGINT);
  EXPECT_TRUE(a.WaitClosed(10s));
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Headless, AMissingAccountsFileIsOneLineOnStandardError) {
  TempFolder folder;
  uint16_t port = FreePort();
  HeadlessProcess server(folder, port);
  FrameClient a = ConnectWithRetry(port);
  a.SendFrame("xintiao.txt", "", "a", "b", "xintiao");
  // The heartbeat's answer shows that the process serves clients in spite of the error it has
  // reported.
  EXPECT_EQ(Expect(a).kind(), "name");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), "Cannot open file \"" + (folder / "zh.txt").string() +
                                 "\". No such file or directory\n");
}

TEST(Headless, APortInUseExitsWithStatusOneAndLeavesTheAccountsFile) {
  TestServer holder;
  TempFolder folder;
  folder.Write("zh.txt", "unchanged");
  HeadlessProcess server(folder, holder.port());
  // No signal is sent: the process has to end by itself when the bind fails.
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_NE(server.Errors().find("Could not bind socket"), std::string::npos);
  EXPECT_EQ(folder.Read("zh.txt"), "unchanged");
}

}  // namespace
}  // namespace framechat
