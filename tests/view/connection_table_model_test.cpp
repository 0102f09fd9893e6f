/*
 * Checks how a table model turns add, login and delete requests into rows, by comparing the text
 * of its cells with rows written out by hand or computed by a second table. The first test runs
 * short request lists, each on a fresh model; two more look at the captions and at the refusal of
 * edits. The last feeds one random stream to the model and to ScanningTable, whose linear search
 * is slow but plain, and compares the two as the stream runs.
 */
#include "view/connection_table_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/view/table_text.h"

namespace framechat {
namespace {

// One request list and the rows it must leave, top to bottom. The rows are compared whole, so a
// case also fails on a surplus row or a wrong order.
struct ModelCase {
  const char* name;
  std::vector<ViewRequest> requests;
  std::vector<TableRow> expected;
};

TEST(ConnectionTableModelTest, RequestsChangeTheRowsTheyName) {
  const ModelCase cases[] = {
      {"a new connection shows a row that is not logged in",
       {Add("10.0.0.1", "5001")},
       {NotLoggedIn("10.0.0.1", "5001")}},
      {"rows stand in the order their connections opened",
       {Add("10.0.0.2", "6000"), Add("10.0.0.1", "5001"), Add("10.0.0.3", "7")},
       {NotLoggedIn("10.0.0.2", "6000"), NotLoggedIn("10.0.0.1", "5001"),
        NotLoggedIn("10.0.0.3", "7")}},
      {"a login on one of two rows with the same ip changes only its own row",
       {Add("10.0.0.1", "5001"), Add("10.0.0.1", "5002"), Login("10.0.0.1", "5002", 4, "张三")},
       {NotLoggedIn("10.0.0.1", "5001"), LoggedIn("4", "张三", "10.0.0.1", "5002")}},
      {"closing one of two rows with the same ip removes only its own row",
       {Add("10.0.0.1", "5001"), Add("10.0.0.1", "5002"), Delete("10.0.0.1", "5001")},
       {NotLoggedIn("10.0.0.1", "5002")}},
      {"a negative index shows a minus sign",
       {Add("10.0.0.1", "5001"), Login("10.0.0.1", "5001", -3, "a")},
       {LoggedIn("-3", "a", "10.0.0.1", "5001")}},
      {"index 0 shows 0 like a row that is not logged in",
       {Add("10.0.0.1", "5001"), Login("10.0.0.1", "5001", 0, "a")},
       {LoggedIn("0", "a", "10.0.0.1", "5001")}},
      {"the largest and smallest indexes show in full",
       {Add("10.0.0.1", "1"), Add("10.0.0.1", "2"), Login("10.0.0.1", "1", 2147483647, "a"),
        Login("10.0.0.1", "2", -2147483647 - 1, "b")},
       {LoggedIn("2147483647", "a", "10.0.0.1", "1"),
        LoggedIn("-2147483648", "b", "10.0.0.1", "2")}},
      {"a login with an empty name still masks the password",
       {Add("10.0.0.1", "5001"), Login("10.0.0.1", "5001", 1, "")},
       {LoggedIn("1", "", "10.0.0.1", "5001")}},
      {"logging in twice shows the second account",
       {Add("10.0.0.1", "5001"), Login("10.0.0.1", "5001", 1, "a"),
        Login("10.0.0.1", "5001", 2, "b")},
       {LoggedIn("2", "b", "10.0.0.1", "5001")}},
      {"one account on two connections shows on both rows with each row's address",
       {Add("10.0.0.1", "5001"), Add("10.0.0.2", "5002"), Login("10.0.0.1", "5001", 1, "a"),
        Login("10.0.0.2", "5002", 1, "a")},
       {LoggedIn("1", "a", "10.0.0.1", "5001"), LoggedIn("1", "a", "10.0.0.2", "5002")}},
      {"a login for an unknown address changes nothing",
       {Add("10.0.0.1", "5001"), Login("10.0.0.1", "5002", 1, "a"),
        Login("10.0.0.2", "5001", 1, "a")},
       {NotLoggedIn("10.0.0.1", "5001")}},
      {"a close for an unknown address changes nothing",
       {Add("10.0.0.1", "5001"), Delete("10.0.0.1", "5002"), Delete("10.0.0.2", "5001")},
       {NotLoggedIn("10.0.0.1", "5001")}},
      {"addresses and ports compare exactly",
       {Add("10.0.0.1", "5001"), Add("::ffff:a", "80"), Login("10.0.0.1 ", "5001", 1, "a"),
        Login("10.0.0.1", "05001", 1, "a"), Login("::FFFF:A", "80", 1, "a"),
        Delete("10.0.0.1", "5001 "), Delete("", "80")},
       {NotLoggedIn("10.0.0.1", "5001"), NotLoggedIn("::ffff:a", "80")}},
      {"with two rows on one address a login changes the first from the top",
       {Add("10.0.0.1", "5001"), Add("10.0.0.9", "9"), Add("10.0.0.1", "5001"),
        Login("10.0.0.1", "5001", 1, "a")},
       {LoggedIn("1", "a", "10.0.0.1", "5001"), NotLoggedIn("10.0.0.9", "9"),
        NotLoggedIn("10.0.0.1", "5001")}},
      {"with two rows on one address a close removes the first from the top",
       {Add("10.0.0.1", "5001"), Add("10.0.0.9", "9"), Add("10.0.0.1", "5001"),
        Login("10.0.0.1", "5001", 1, "a"), Delete("10.0.0.1", "5001"),
        Login("10.0.0.1", "5001", 2, "b")},
       {NotLoggedIn("10.0.0.9", "9"), LoggedIn("2", "b", "10.0.0.1", "5001")}},
      {"a close in the middle keeps the other rows in order and findable",
       {Add("10.0.0.1", "1"), Add("10.0.0.1", "2"), Add("10.0.0.1", "3"), Delete("10.0.0.1", "2"),
        Login("10.0.0.1", "3", 3, "c"), Login("10.0.0.1", "1", 1, "a")},
       {LoggedIn("1", "a", "10.0.0.1", "1"), LoggedIn("3", "c", "10.0.0.1", "3")}},
      {"an address used again after a close gets a new row at the bottom",
       {Add("10.0.0.1", "1"), Login("10.0.0.1", "1", 1, "a"), Add("10.0.0.2", "2"),
        Delete("10.0.0.1", "1"), Add("10.0.0.1", "1"), Login("10.0.0.2", "2", 2, "b")},
       {LoggedIn("2", "b", "10.0.0.2", "2"), NotLoggedIn("10.0.0.1", "1")}},
      {"a login showing another address is found by the address it shows from then on",
       {Add("10.0.0.1", "1"), Add("10.0.0.2", "2"),
        UpdateLoginRowRequest{"10.0.0.1", "1", 5, "e", "10.0.0.2", "2"},
        Login("10.0.0.1", "1", 6, "f"), Login("10.0.0.2", "2", 7, "g")},
       {LoggedIn("7", "g", "10.0.0.2", "2"), NotLoggedIn("10.0.0.2", "2")}},
      {"a row that moved to another address is closed under that address only",
       {Add("10.0.0.1", "1"), UpdateLoginRowRequest{"10.0.0.1", "1", 5, "e", "10.0.0.3", "3"},
        Delete("10.0.0.1", "1"), Add("10.0.0.4", "4"), Delete("10.0.0.3", "3")},
       {NotLoggedIn("10.0.0.4", "4")}},
  };

  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTableModel model;
    for (const ViewRequest& request : c.requests) model.Apply(request);
    EXPECT_EQ(TableText(model), c.expected);
  }
}

TEST(ConnectionTableModelTest, ColumnsAreIndexNamePwdIpPortString) {
  ConnectionTableModel model;
  std::vector<std::string> captions;
  for (int c = 0; c < model.columnCount(); ++c) {
    captions.push_back(model.headerData(c, Qt::Horizontal).toString().toStdString());
  }
  // The order matters beyond the captions: ScanningTable::Find reads the ip from cell 3 and the
  // port from cell 4.
  EXPECT_EQ(captions, (std::vector<std::string>{"index", "name", "pwd", "ip", "port", "string"}));
}

TEST(ConnectionTableModelTest, NoCellIsEditable) {
  ConnectionTableModel model;
  model.Apply(Add("10.0.0.1", "5001"));
  model.Apply(Login("10.0.0.1", "5001", 1, "a"));
  for (int c = 0; c < model.columnCount(); ++c) {
    SCOPED_TRACE(c);
    // A view asks flags before it opens an editor, while setData can be called directly, so both
    // must refuse.
    EXPECT_FALSE(model.flags(model.index(0, c)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.setData(model.index(0, c), "x"));
  }
}

// The rows as a plain top-down scan would leave them: the behaviour the index must keep.
class ScanningTable {
 public:
  void Apply(const ViewRequest& request) {
    if (const auto* add = std::get_if<AddConnectionRowRequest>(&request)) {
      rows_.push_back(NotLoggedIn(add->ip, add->port));
    } else if (const auto* update = std::get_if<UpdateLoginRowRequest>(&request)) {
      // The search uses the key, but the row then takes the request's ip and port, so later
      // requests find it under the address it shows.
      const auto row = Find(update->keyIp, update->keyPort);
      if (row != rows_.end()) {
        *row = LoggedIn(std::to_string(update->index), update->name, update->ip, update->port);
      }
    } else {
      const auto& del = std::get<DeleteConnectionRowRequest>(request);
      const auto row = Find(del.ip, del.port);
      if (row != rows_.end()) rows_.erase(row);
    }
  }
  const std::vector<TableRow>& Rows() const { return rows_; }

 private:
  // Returns the topmost match, or end() when there is none, which decides which of several rows
  // with one key a login or close affects.
  std::vector<TableRow>::iterator Find(const std::string& ip, const std::string& port) {
    return std::find_if(rows_.begin(), rows_.end(),
                        [&](const TableRow& row) { return row[3] == ip && row[4] == port; });
  }
  std::vector<TableRow> rows_;
};

TEST(ConnectionTableModelTest, ABurstOfOpensLoginsAndClosesEndsAsAScanWouldLeaveIt) {
  constexpr int kConnections = 5000;
  // A fixed seed repeats the same engine output on each run.
  std::mt19937 random(17766);
  // Few ports on few addresses, so that some live rows share a key.
  std::uniform_int_distribution<int> ipOf(1, 3);
  std::uniform_int_distribution<int> portOf(1, 2500);

  struct Key {
    std::string ip, port;
  };
  // Holds one key per row in the tables, repeats included, because each open adds an entry and
  // each close removes one.
  std::vector<Key> live;
  int opened = 0;
  ConnectionTableModel model;
  ScanningTable scan;
  auto apply = [&](const ViewRequest& request) {
    model.Apply(request);
    scan.Apply(request);
  };

  // Half the choices open a connection and a quarter close one, so the table grows at first. After
  // the 5000th open, choices 0 to 3 close as well, and the rows run out.
  for (int step = 0; opened < kConnections || !live.empty(); ++step) {
    const int choice = static_cast<int>(random() % 8);
    // An empty live list forces an open, which keeps the modulo by live.size() below from dividing
    // by zero.
    if (opened < kConnections && (live.empty() || choice < 4)) {
      Key key{"10.0.0." + std::to_string(ipOf(random)), std::to_string(portOf(random))};
      apply(Add(key.ip, key.port));
      live.push_back(key);
      ++opened;
    } else if (choice == 4) {
      const Key& key = live[random() % live.size()];
      // The cast comes before the subtraction because random() is unsigned: 0 must give -1000, not
      // wrap around. Indexes run from -1000 to 999.
      apply(Login(key.ip, key.port, static_cast<int32_t>(random() % 2000) - 1000, "u"));
    } else if (choice == 5) {
      apply(Login("10.0.0.9", std::to_string(portOf(random)), 1, "nobody"));
    } else {
      const std::size_t i = random() % live.size();
      apply(Delete(live[i].ip, live[i].port));
      // Filling the gap with the last key avoids shifting the list; its order is free because the
      // picks are random.
      live[i] = live.back();
      live.pop_back();
    }
    // Reading every cell is costly, so the tables are compared on step 0 and then every 1000
    // steps.
    if (step % 1000 == 0) {
      ASSERT_EQ(TableText(model), scan.Rows()) << "after step " << step;
    }
  }
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_TRUE(scan.Rows().empty());
}

}  // namespace
}  // namespace framechat
