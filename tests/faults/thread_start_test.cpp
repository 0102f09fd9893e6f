// Threads that cannot be started, a new connection's or the accepting one, through the listener's
// test seam.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "client/frame_client.h"
#include "transport/errors.h"
#include "transport/listener.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;

// Sends every piece it reads straight back.
class EchoHandlers : public ConnectionHandlers {
 public:
  void ServerConnect(SocketConnection&) override { ++connects; }
  bool ServerExecute(SocketConnection& connection) override {
    char buffer[256];
    const std::size_t n = connection.Read(buffer, sizeof buffer, -1ms);
    if (n == 0) return false;
    connection.Enqueue(std::make_shared<OutgoingFrame>(OutgoingFrame{std::string(buffer, n)}));
    connection.Flush();
    return true;
  }
  void ServerDisconnect(SocketConnection&) override { ++disconnects; }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
};

// What comes back for text, or "" when nothing does within the guard.
std::string Echo(FrameClient& client, const std::string& text) {
  client.SendRaw(text);
  std::string back;
  while (back.size() < text.size()) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    char buffer[256];
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    back.append(buffer, static_cast<std::size_t>(n));
  }
  return back;
}

ListenerOptions FailingWhen(const std::atomic<bool>& failing) {
  ListenerOptions options;
  options.address = "127.0.0.1";
  options.failThreadStart = [&failing] { return failing.load(); };
  return options;
}

TEST(ThreadStartFailure, ClosesThatConnectionAndTheListenerServesTheNextOne) {
  EchoHandlers handlers;
  std::atomic<bool> failing{false};
  Listener listener(handlers, FailingWhen(failing));
  listener.Activate();

  failing = true;
  for (int i = 0; i < 2; ++i) {
    FrameClient refused = FrameClient::Connect("127.0.0.1", listener.port());
    EXPECT_TRUE(refused.WaitClosed(10s));
  }
  EXPECT_EQ(handlers.connects, 0);
  EXPECT_EQ(listener.LiveCount(), 0u);

  failing = false;
  FrameClient served = FrameClient::Connect("127.0.0.1", listener.port());
  EXPECT_EQ(Echo(served, "still accepting"), "still accepting");
  EXPECT_EQ(handlers.connects, 1);

  listener.Deactivate();
  EXPECT_EQ(handlers.disconnects, 1);
  EXPECT_EQ(listener.LiveCount(), 0u);
}

// Regression: the listener counted itself active without its accepting thread, so it never
// accepted, and stopping it joined a thread that did not exist, which ends the process.
TEST(ThreadStartFailure, OfTheAcceptingThreadFailsActivationAndLeavesTheListenerInactive) {
  EchoHandlers handlers;
  std::atomic<bool> failing{true};
  Listener listener(handlers, FailingWhen(failing));
  try {
    listener.Activate();
    ADD_FAILURE() << "activation succeeded without its thread";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kSocket) << e.what();
  }
  EXPECT_FALSE(listener.active());
  listener.Deactivate();

  failing = false;
  listener.Activate();
  ASSERT_TRUE(listener.active());
  FrameClient served = FrameClient::Connect("127.0.0.1", listener.port());
  EXPECT_EQ(Echo(served, "accepting after all"), "accepting after all");
}

}  // namespace
}  // namespace framechat
