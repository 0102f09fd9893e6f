/*
 * Drives a ConnectionView through its request queue as connection threads would, with the test's
 * own thread running the event loop. A request put on the attached queue leads to a drain in that
 * loop, which changes the model; DrainAll does the same at once. The fixture's tests join their
 * worker threads first and then call RowsOnceApplied, which pumps events until a marker row shows
 * up. The remaining tests build their own view to check release, detaching, layout and selection.
 */
#include "view/connection_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMetaObject>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/view/table_text.h"

namespace framechat {
namespace {

constexpr const char* kSentinelIp = "sentinel";

class ConnectionViewTest : public ::testing::Test {
 protected:
  ConnectionViewTest() { view_.Attach(queue_); }

  // Runs the event loop until every request made so far has been applied, and returns the rows.
  // A last row pushed behind the others shows when that point is reached.
  std::vector<TableRow> RowsOnceApplied() {
    // The marker is last only if no other thread is still adding requests, so callers join their
    // threads first.
    queue_.AddConnectionRow({kSentinelIp, "0"});
    // The bound turns a drain that never comes into a failed expectation instead of a hang.
    for (int turn = 0; turn < 10000 && !SentinelShown(); ++turn) {
      QApplication::processEvents();
    }
    EXPECT_TRUE(SentinelShown());
    std::vector<TableRow> rows = TableText(view_.Model());
    if (!rows.empty() && rows.back()[3] == kSentinelIp) rows.pop_back();
    // The marker must go before the next call; left at the bottom, it would end that call's wait
    // before the new requests were applied.
    queue_.DeleteConnectionRow({kSentinelIp, "0"});
    view_.DrainAll();
    return rows;
  }

  bool SentinelShown() const {
    const std::vector<TableRow> rows = TableText(view_.Model());
    return !rows.empty() && rows.back()[3] == kSentinelIp;
  }

  // Declared before the view so that it is destroyed after it; the view stops the queue from
  // accepting when it goes.
  ViewRequestQueue queue_;
  ConnectionView view_;
};

TEST_F(ConnectionViewTest, RequestsFromAConnectionThreadAreAppliedByTheEventLoop) {
  std::thread connection([this] {
    queue_.AddConnectionRow(Add("10.0.0.1", "5001"));
    queue_.AddConnectionRow(Add("10.0.0.1", "5002"));
    queue_.UpdateLoginRow(Login("10.0.0.1", "5002", 7, "张三"));
  });
  connection.join();

  EXPECT_EQ(RowsOnceApplied(), (std::vector<TableRow>{NotLoggedIn("10.0.0.1", "5001"),
                                                      LoggedIn("7", "张三", "10.0.0.1", "5002")}));
}

TEST_F(ConnectionViewTest, AConnectionClosedBeforeItsRowWasAddedEndsWithoutTheRow) {
  std::thread connection([this] {
    queue_.AddConnectionRow(Add("10.0.0.1", "5001"));
    queue_.UpdateLoginRow(Login("10.0.0.1", "5001", 1, "a"));
    queue_.DeleteConnectionRow(Delete("10.0.0.1", "5001"));
  });
  // No events run on this thread before the join returns, so all three requests are waiting when
  // the first is applied.
  connection.join();

  EXPECT_TRUE(RowsOnceApplied().empty());
}

TEST_F(ConnectionViewTest, ManyConnectionThreadsEachKeepTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kConnections = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string ip = "10.0.0." + std::to_string(t);
      for (int c = 0; c < kConnections; ++c) {
        const std::string port = std::to_string(c);
        queue_.AddConnectionRow(Add(ip, port));
        queue_.UpdateLoginRow(Login(ip, port, c, "u" + port));
        if (c % 2 == 1) queue_.DeleteConnectionRow(Delete(ip, port));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Every even connection is left, logged in; within one thread, in the order it opened them.
  std::vector<std::vector<TableRow>> perThread(kThreads);
  for (const TableRow& row : RowsOnceApplied()) {
    perThread[static_cast<std::size_t>(row[3].back() - '0')].push_back(row);
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    std::vector<TableRow> expected;
    for (int c = 0; c < kConnections; c += 2) {
      const std::string port = std::to_string(c);
      expected.push_back(LoggedIn(port, "u" + port, "10.0.0." + std::to_string(t), port));
    }
    EXPECT_EQ(perThread[static_cast<std::size_t>(t)], expected);
  }
}

TEST_F(ConnectionViewTest, ABurstOfOpensAndClosesIsAppliedInSlicesAndEndsEmpty) {
  constexpr int kConnections = 5000;
  std::vector<DeleteConnectionRowRequest> closes;
  std::thread opener([&] {
    for (int c = 0; c < kConnections; ++c) {
      const std::string ip = "10.0." + std::to_string(c % 7) + ".1";
      queue_.AddConnectionRow(Add(ip, std::to_string(c)));
      closes.push_back(Delete(ip, std::to_string(c)));
    }
  });
  opener.join();

  // A call posted behind the burst runs between its slices, not after all of it.
  int rowsSeenBetween = -1;
  // The queued connection type is needed because a default call on the view's own thread would run
  // at once, before any slice.
  QMetaObject::invokeMethod(
      &view_, [&] { rowsSeenBetween = view_.Model().rowCount(); }, Qt::QueuedConnection);
  const std::vector<TableRow> opened = RowsOnceApplied();
  // Still -1 if the call never ran. A count between the ends shows that some of the burst was
  // applied before it and some after.
  EXPECT_GT(rowsSeenBetween, 0);
  EXPECT_LT(rowsSeenBetween, kConnections);
  ASSERT_EQ(opened.size(), static_cast<std::size_t>(kConnections));
  // Rows follow the opening order, and 1234 % 7 is 2, hence 10.0.2.1.
  EXPECT_EQ(opened[1234], NotLoggedIn("10.0.2.1", "1234"));

  // Shuffling makes rows go from anywhere in the table rather than from the top down.
  std::shuffle(closes.begin(), closes.end(), std::mt19937(17766));
  std::thread closer([&] {
    for (const DeleteConnectionRowRequest& close : closes) queue_.DeleteConnectionRow(close);
  });
  closer.join();
  EXPECT_TRUE(RowsOnceApplied().empty());
}

TEST(ConnectionViewLifetimeTest, RequestsNotAppliedWhenTheViewIsReleasedAreDiscarded) {
  ViewRequestQueue queue;
  auto view = std::make_unique<ConnectionView>();
  view->Attach(queue);
  queue.AddConnectionRow(Add("10.0.0.1", "5001"));
  // The view goes before the event loop has run, so the request is still waiting.
  view.reset();

  EXPECT_TRUE(queue.TakeAll().empty());
  queue.AddConnectionRow(Add("10.0.0.2", "5002"));
  EXPECT_TRUE(queue.TakeAll().empty());
  // The drain the first request posted went with the view.
  QApplication::processEvents();
}

TEST(ConnectionViewLifetimeTest, ADetachedQueueDropsRequestsAndTheViewKeepsItsRows) {
  ViewRequestQueue queue;
  ConnectionView view;
  view.Attach(queue);
  queue.AddConnectionRow(Add("10.0.0.1", "5001"));
  view.DrainAll();
  queue.AddConnectionRow(Add("10.0.0.2", "5002"));
  // The second add is still waiting here and is dropped with the detach.
  view.Detach();
  queue.DeleteConnectionRow(Delete("10.0.0.1", "5001"));
  QApplication::processEvents();

  EXPECT_TRUE(queue.TakeAll().empty());
  EXPECT_EQ(TableText(view.Model()), (std::vector<TableRow>{NotLoggedIn("10.0.0.1", "5001")}));
}

TEST(ConnectionViewLayoutTest, SixColumnsOf100PixelsFillTheWindow) {
  QWidget window;
  window.resize(628, 442);
  // Owned by the window, which deletes its children.
  auto* view = new ConnectionView(&window);
  window.show();
  QApplication::processEvents();

  EXPECT_EQ(view->geometry(), window.rect());
  ASSERT_EQ(view->header()->count(), 6);
  for (int c = 0; c < 6; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(view->header()->sectionSize(c), 100);
  }
  EXPECT_TRUE(view->isVisible());

  window.resize(700, 300);
  QApplication::processEvents();
  EXPECT_EQ(view->geometry(), window.rect());
}

TEST(ConnectionViewLayoutTest, ACellCannotBeEditedAndASelectionCoversTheRow) {
  ViewRequestQueue queue;
  ConnectionView view;
  view.Attach(queue);
  queue.AddConnectionRow(Add("10.0.0.1", "5001"));
  queue.AddConnectionRow(Add("10.0.0.2", "5002"));
  view.DrainAll();
  view.show();

  const QModelIndex cell = view.model()->index(1, 3);
  view.setCurrentIndex(cell);
  view.edit(cell);
  EXPECT_TRUE(view.findChildren<QLineEdit*>().isEmpty());
  // selectedRows counts a row only when all its columns are selected, so 1 shows that choosing one
  // cell took the whole row.
  EXPECT_EQ(view.selectionModel()->selectedRows().size(), 1);
  EXPECT_TRUE(view.selectionModel()->isRowSelected(1, QModelIndex()));
  EXPECT_FALSE(view.isSortingEnabled());
  EXPECT_EQ(view.contextMenuPolicy(), Qt::NoContextMenu);
}

}  // namespace
}  // namespace framechat
