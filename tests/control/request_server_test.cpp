// The accept loop and sessions that the control socket and /metrics share, on a loopback port.
#include "control/request_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace framechat::control {
namespace {

using Server = RequestServer<asio::ip::tcp>;

// A server that answers each request with "got " and the request, refusing peers while
// refuse is set. Its io_context runs on a thread of its own until the fixture goes.
class RequestServerTest : public ::testing::Test {
 protected:
  RequestServerTest()
      : server_(
            io_, {.end = "\n", .maxBytes = 64, .deadline = std::chrono::seconds(30)},
            [this](asio::ip::tcp::socket&) { return !refuse_; },
            [](const std::shared_ptr<Server::Session>& session, std::string& request) {
              session->Answer("got " + request);
            }) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server_.acceptor().open(endpoint.protocol());
    server_.acceptor().bind(endpoint);
    server_.acceptor().listen();
    port_ = server_.acceptor().local_endpoint().port();
    server_.Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RequestServerTest() override {
    asio::post(io_, [this] { server_.Stop(); });
    thread_.join();
  }

  // Sends bytes on a connection of its own, its sending side closed after them, and returns
  // all it gets back before the server closes. A refused or dropped peer may see its write or
  // read fail with a reset: it got nothing, which is what the tests look at.
  std::string Exchange(const std::string& bytes) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    std::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::string got;
    asio::read(socket, asio::dynamic_buffer(got), ignored);
    return got;
  }

  asio::io_context io_;
  std::atomic<bool> refuse_{false};
  Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(RequestServerTest, EveryConnectionGetsItsOneAnswerAndTheLoopGoesOn) {
  for (const std::string request : {"first\n", "second\n", "\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Exchange(request), "got " + request);
  }
}

TEST_F(RequestServerTest, WhatIsNoRequestIsClosedUnansweredAndTheNextPeerIsServed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"longer than the limit", std::string(100, 'x') + "\n"},
      {"closed before its end", "half a line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.bytes), "");
    EXPECT_EQ(Exchange("after\n"), "got after\n");
  }
}

TEST_F(RequestServerTest, ARefusedPeerHearsNothingAndAnAdmittedOneIsServed) {
  refuse_ = true;
  EXPECT_EQ(Exchange("let me in\n"), "");
  refuse_ = false;
  EXPECT_EQ(Exchange("let me in\n"), "got let me in\n");
}

}  // namespace
}  // namespace framechat::control
