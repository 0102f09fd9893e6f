// Running out of file descriptors: a low open-file limit on the server, then more connections
// than it allows.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "base/fd.h"
#include "harness/loopback.h"
#include "harness/process_figures.h"
#include "tests/faults/server_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"

namespace framechat::faults {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kOpenFiles = 64;
constexpr int kFloodConnections = 150;

// Idle connections, opened one at a time, each once the server has dealt with the one before:
// kept (it holds one more descriptor) or refused (closed at once). A burst would overflow the
// backlog and leave connects that the system retries only a second later. Stops early when the
// server takes a connection neither way: it has stopped accepting, and more would only wait.
std::vector<Fd> Flood(const ServerProcess& server, int count) {
  std::vector<Fd> sockets;
  for (int i = 0; i < count; ++i) {
    const std::size_t held = harness::OpenDescriptors(server.pid());
    Fd fd = harness::RawConnect(server.port(), {.block = false});
    if (!fd) break;
    bool dealtWith = false;
    for (int wait = 0; wait < 150 && !dealtWith; ++wait) {
      pollfd p{fd.get(), POLLIN, 0};
      dealtWith = ::poll(&p, 1, 10) == 1 || harness::OpenDescriptors(server.pid()) > held;
    }
    sockets.push_back(std::move(fd));
    if (!dealtWith) break;
  }
  return sockets;
}

// Waits (bounded) until the server's descriptor count has stayed the same for a while.
void WaitUntilSteady(const ServerProcess& server) {
  std::size_t last = harness::OpenDescriptors(server.pid());
  int same = 0;
  for (int i = 0; i < 50 && same < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = harness::OpenDescriptors(server.pid());
    same = now == last ? same + 1 : 0;
    last = now;
  }
}

// A server under a low open-file limit, an existing client logged in and served, and a flood
// of idle connections, more than the limit allows. The flood's oldest make room for its newest;
// a client that logged in is never closed for room.
class OutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Write("zh.txt", "");
    server_ = std::make_unique<ServerProcess>(folder_.path(), ServerLimits{{}, kOpenFiles});
    ASSERT_TRUE(server_->running());
    existing_ = server_->Connect();
    testsupport::RegisterAndLogin(existing_, "keeper", "kp");
    ASSERT_TRUE(HeartbeatAnswered(existing_, "before the flood"));
    flood_ = Flood(*server_, kFloodConnections);
    WaitUntilSteady(*server_);
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Log(), "");
    }
  }

  testsupport::TempFolder folder_;
  std::unique_ptr<ServerProcess> server_;
  FrameClient existing_;
  std::vector<Fd> flood_;
};

// Regression: the listener took every descriptor for new connections, so the clients already
// connected could not store a frame any more and were disconnected.
TEST_F(OutOfDescriptors, ClientsAlreadyConnectedAreStillServed) {
  EXPECT_TRUE(HeartbeatAnswered(existing_, "during the flood"));
  EXPECT_TRUE(HeartbeatAnswered(existing_, "and again"));
}

TEST_F(OutOfDescriptors, TheOldestIdleConnectionsMakeRoomAndAreSeenToEndAndLogged) {
  // The first of the flood never logged in: it was closed for the newer ones, not left waiting.
  ASSERT_GT(flood_.size(), 2u);
  pollfd p{flood_.front().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_LE(::recv(flood_.front().get(), &byte, 1, 0), 0);
  const std::string log = folder_.Read("events.log");
  EXPECT_NE(log.find(": made room"), std::string::npos) << log;
  EXPECT_NE(log.find("descriptor limit " + std::to_string(kOpenFiles)), std::string::npos) << log;
}

TEST_F(OutOfDescriptors, TheAcceptLoopWaitsInsteadOfSpinning) {
  // A loop that retried accept() at once would burn a whole core here; a generous bound tells
  // that apart from a loop that waits between attempts.
  const double before = harness::CpuSeconds(server_->pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(harness::CpuSeconds(server_->pid()) - before, 1.0)
      << "the accept loop spins while descriptors are out";
}

TEST_F(OutOfDescriptors, NewConnectionsAreServedAgainOnceDescriptorsComeFree) {
  flood_.clear();
  // Once the server has closed its side of the flood, new connections are served again.
  WaitUntilSteady(*server_);
  EXPECT_TRUE(HeartbeatOnNewConnection(server_->port(), 15s));
  EXPECT_TRUE(HeartbeatAnswered(existing_, "after the flood"));
}

}  // namespace
}  // namespace framechat::faults
