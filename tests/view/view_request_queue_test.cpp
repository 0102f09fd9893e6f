/*
 * Checks a queue that several threads may fill and one drain empties, without a view or an event
 * loop. Requests are turned into short strings, so a whole drain can be compared with a list in
 * one step. The tests steer two settings by hand: whether the queue accepts requests, and whether
 * a wake has been given since the last TakeAll or Discard. The final test fills it from eight
 * threads at once.
 */
#include "view/view_request_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace framechat {
namespace {

// Which request and which key, enough to check order and identity.
std::string Describe(const ViewRequest& request) {
  // One overload per request type: std::visit does not compile if an alternative of ViewRequest
  // has none, so a new type has to be added here.
  struct Visitor {
    std::string operator()(const AddConnectionRowRequest& r) const {
      return "add " + r.ip + ":" + r.port;
    }
    std::string operator()(const UpdateLoginRowRequest& r) const {
      return "update " + r.keyIp + ":" + r.keyPort + " " + std::to_string(r.index) + " " + r.name +
             " " + r.ip + ":" + r.port;
    }
    std::string operator()(const DeleteConnectionRowRequest& r) const {
      return "delete " + r.ip + ":" + r.port;
    }
  };
  return std::visit(Visitor{}, request);
}

std::vector<std::string> DescribeAll(const std::vector<ViewRequest>& requests) {
  std::vector<std::string> out;
  for (const ViewRequest& r : requests) out.push_back(Describe(r));
  return out;
}

class ViewRequestQueueTest : public ::testing::Test {
 protected:
  // A new queue drops what it is given, so the tests need it switched on first.
  ViewRequestQueueTest() { queue_.SetAccepting(true); }
  ViewRequestQueue queue_;
};

TEST_F(ViewRequestQueueTest, RequestsComeOutOldestFirstWithTheirValues) {
  queue_.AddConnectionRow({"10.0.0.1", "5001"});
  queue_.UpdateLoginRow({"10.0.0.1", "5001", -3, "张三", "10.0.0.1", "5001"});
  queue_.AddConnectionRow({"10.0.0.2", "5002"});
  queue_.DeleteConnectionRow({"10.0.0.1", "5001"});

  EXPECT_EQ(
      DescribeAll(queue_.TakeAll()),
      (std::vector<std::string>{"add 10.0.0.1:5001", "update 10.0.0.1:5001 -3 张三 10.0.0.1:5001",
                                "add 10.0.0.2:5002", "delete 10.0.0.1:5001"}));
  // TakeAll also empties the queue, so a second call gets nothing.
  EXPECT_TRUE(queue_.TakeAll().empty());
}

TEST(ViewRequestQueueAcceptingTest, ANewQueueDropsRequestsUntilItAccepts) {
  ViewRequestQueue queue;
  EXPECT_FALSE(queue.Accepting());
  queue.AddConnectionRow({"10.0.0.1", "5001"});
  EXPECT_TRUE(queue.TakeAll().empty());

  // Accepting does not bring back the request dropped earlier; only the second one comes out.
  queue.SetAccepting(true);
  queue.AddConnectionRow({"10.0.0.2", "5002"});
  EXPECT_EQ(DescribeAll(queue.TakeAll()), (std::vector<std::string>{"add 10.0.0.2:5002"}));
}

TEST_F(ViewRequestQueueTest, RequestsMadeWhileNotAcceptingAreDroppedAndWakeNobody) {
  int wakes = 0;
  queue_.SetWake([&wakes] { ++wakes; });
  queue_.AddConnectionRow({"10.0.0.1", "5001"});
  queue_.SetAccepting(false);
  queue_.UpdateLoginRow({"10.0.0.1", "5001", 1, "a", "10.0.0.1", "5001"});
  queue_.DeleteConnectionRow({"10.0.0.1", "5001"});

  // What was accepted before stays; what came after is gone.
  EXPECT_EQ(DescribeAll(queue_.TakeAll()), (std::vector<std::string>{"add 10.0.0.1:5001"}));
  // The single wake belongs to the add made before accepting was turned off.
  EXPECT_EQ(wakes, 1);
}

TEST_F(ViewRequestQueueTest, OnlyTheFirstRequestAfterADrainWakes) {
  int wakes = 0;
  queue_.SetWake([&wakes] { ++wakes; });
  queue_.AddConnectionRow({"10.0.0.1", "5001"});
  queue_.AddConnectionRow({"10.0.0.2", "5002"});
  queue_.DeleteConnectionRow({"10.0.0.1", "5001"});
  EXPECT_EQ(wakes, 1);

  // Called for its effect: after it, the next request wakes again.
  queue_.TakeAll();
  queue_.DeleteConnectionRow({"10.0.0.2", "5002"});
  EXPECT_EQ(wakes, 2);

  queue_.Discard();
  queue_.AddConnectionRow({"10.0.0.3", "5003"});
  EXPECT_EQ(wakes, 3);

  queue_.SetWake(nullptr);
  // This drain makes the next add due for a wake, so the count stays at 3 because the callback is
  // gone, not because a wake is pending.
  queue_.TakeAll();
  queue_.AddConnectionRow({"10.0.0.4", "5004"});
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(DescribeAll(queue_.TakeAll()), (std::vector<std::string>{"add 10.0.0.4:5004"}));
}

TEST_F(ViewRequestQueueTest, DiscardDropsEveryWaitingRequest) {
  queue_.AddConnectionRow({"10.0.0.1", "5001"});
  queue_.DeleteConnectionRow({"10.0.0.1", "5001"});
  queue_.Discard();
  EXPECT_TRUE(queue_.TakeAll().empty());
  // Unlike SetAccepting(false), Discard leaves the queue open for new requests.
  EXPECT_TRUE(queue_.Accepting());
}

TEST_F(ViewRequestQueueTest, RequestsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kConnections = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread has its own address, so its requests can be told apart after the threads have
      // mixed.
      const std::string ip = "10.0.0." + std::to_string(t);
      for (int c = 0; c < kConnections; ++c) {
        const std::string port = std::to_string(c);
        queue_.AddConnectionRow({ip, port});
        queue_.UpdateLoginRow({ip, port, c, "n", ip, port});
        queue_.DeleteConnectionRow({ip, port});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Each thread's requests must come out in the sequence that thread made them.
  std::vector<std::vector<std::string>> perThread(kThreads);
  for (const ViewRequest& request : queue_.TakeAll()) {
    const std::string text = Describe(request);
    const std::size_t dot = text.find("10.0.0.") + 7;
    perThread[static_cast<std::size_t>(std::stoi(text.substr(dot)))].push_back(text);
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const std::string ip = "10.0.0." + std::to_string(t);
    std::vector<std::string> expected;
    for (int c = 0; c < kConnections; ++c) {
      const std::string key = ip + ":" + std::to_string(c);
      expected.push_back("add " + key);
      expected.push_back("update " + key + " " + std::to_string(c) + " n " + key);
      expected.push_back("delete " + key);
    }
    // The whole lists are compared, 600 entries per thread, so a lost or repeated request fails as
    // well as a wrong order.
    EXPECT_EQ(perThread[static_cast<std::size_t>(t)], expected);
  }
}

}  // namespace
}  // namespace framechat
