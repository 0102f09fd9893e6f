/*
 * Runs a server inside the test process and talks to it through real loopback connections.
 * TestServer fills a temporary folder, builds the core on it and starts it, while the view and the
 * error callback collect what the server reports. The free functions send requests and take
 * replies in the order they arrive, so a reply left unread is what the next Expect returns.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "harness/loopback.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"
#include "transport/texts.h"

namespace framechat::testsupport {

void RecordingView::AddConnectionRow(AddConnectionRowRequest r) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back("add " + r.ip + " " + r.port);
}

void RecordingView::UpdateLoginRow(UpdateLoginRowRequest r) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back("update " + r.keyIp + " " + r.keyPort + " " + std::to_string(r.index) + " " +
                 r.name + " " + r.ip + " " + r.port);
}

void RecordingView::DeleteConnectionRow(DeleteConnectionRowRequest r) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back("delete " + r.ip + " " + r.port);
}

std::vector<std::string> RecordingView::Log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : options_(std::move(options)) {
  ServerConfig config;
  config.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, so servers running side by side do not collide;
  // port() tells which one it was.
  config.port = 0;
  config.programFolder = folder_.path();
  config.workingFolder = folder_.path();
  config.executableName = "framechat-server";
  config.outputNoProgress = options_.outputNoProgress;
  config.maxQueuedBytes = options_.maxQueuedBytes;
  config.frameStall = options_.frameStall;
  // Runs after the settings above, so a test can override any of them.
  if (options_.configure) options_.configure(config);
  if (options_.createAccountsFile) folder_.Write(texts::kAccountsFile, options_.accountsFile);
  core_ = std::make_unique<ServerCore>(config, &view_, [this](const std::string& message) {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    errors_.push_back(message);
  });
  if (options_.start) Start();
}

// errors_ and its mutex are declared after core_ and are therefore destroyed before it, while the
// core's callback uses them. Stopping first comes before any of that.
TestServer::~TestServer() { Stop(); }

std::string TestServer::Start() {
  try {
    core_->Start(nullptr);
    startError_.clear();
  } catch (const std::exception& e) {
    startError_ = e.what();
  }
  return startError_;
}

void TestServer::Stop() { core_->Stop(); }

FrameClient TestServer::Connect() { return FrameClient::Connect("127.0.0.1", port()); }

std::vector<std::string> TestServer::ReportedErrors() {
  std::lock_guard<std::mutex> lock(errorsMutex_);
  return errors_;
}

std::size_t TestServer::ConnectionCount() {
  MutexLock lock(state().StateLock);
  // The registry pointer can be null, which counts as no connections.
  return state().Connections ? state().Connections->Count() : 0;
}

bool TestServer::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ConnectionCount() == n) return true;
    usleep(2000);
  }
  // One last look catches a change during the final sleep, and gives a timeout of zero one check.
  return ConnectionCount() == n;
}

Fd ConnectRaw(uint16_t port, int receiveBuffer, uint16_t localPort) {
  return harness::RawConnect(port, {.sourcePort = localPort, .before = [receiveBuffer](int fd) {
                                      if (receiveBuffer > 0) {
                                        // Set before the connect because TCP settles its window
                                        // scaling during the handshake.
                                        harness::SetOption(fd, SOL_SOCKET, SO_RCVBUF,
                                                           receiveBuffer);
                                      }
                                    }});
}

void SendRequest(FrameClient& client, const std::string& fileName, const Lines& lines,
                 const std::string& kind) {
  client.SendLines({.fileName = fileName, .from = "c", .to = "server", .kind = kind}, lines);
}

Frame Expect(FrameClient& client, std::chrono::milliseconds timeout) {
  auto frame = client.Receive(timeout);
  if (!frame) {
    ADD_FAILURE() << "no frame arrived";
    // The failure is already recorded. An empty frame lets the caller carry on without touching an
    // empty optional.
    return Frame{};
  }
  return *frame;
}

void Barrier(FrameClient& client) {
  client.SendFrame(
      {.fileName = "xintiao.txt", .from = "barrier", .to = "server", .kind = "xintiao"}, "");
  // If nothing arrives, Expect returns a frame without a file name, so the loop below ends instead
  // of waiting again.
  Frame reply = Expect(client);
  while (reply.header.fileName == "namelist.txt") reply = Expect(client);
  EXPECT_EQ(reply.header.fileName, "xintiaos.txt");
}

bool NothingArrives(FrameClient& client, std::chrono::milliseconds within) {
  try {
    return !client.Receive(within).has_value();
  } catch (const std::exception&) {
    // An exception from Receive is not silence, so it does not count as nothing arriving.
    return false;
  }
}

void RegisterAndLogin(FrameClient& client, const std::string& name, const std::string& password) {
  SendRequest(client, "zhuce.txt", {name, password}, "zhuce");
  Frame reg = Expect(client);
  // ASSERT leaves this helper only; the calling test goes on after a failure.
  ASSERT_EQ(reg.kind(), "zhuceok") << name;
  SendRequest(client, "denglu.txt", {name, password}, "denglu");
  Frame ok = Expect(client);
  ASSERT_EQ(ok.kind(), "dengluok") << name;
  Frame list = Expect(client);
  ASSERT_EQ(list.kind(), "name") << name;
}

}  // namespace framechat::testsupport
