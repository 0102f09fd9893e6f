// The operator's window with a real server behind it: rows as real clients connect, log in and
// close, on the offscreen platform and an ephemeral loopback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPixmap>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tform1.h"
#include "base/event_log.h"
#include "tests/support/test_server.h"
#include "tests/view/table_text.h"
#include "transport/exchange_file.h"
#include "view/connection_view.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TempFolder;
using SteadyClock = std::chrono::steady_clock;

// Only guards against a hang; no test depends on how fast anything is.
constexpr auto kHangGuard = 20s;
constexpr const char* kIp = "127.0.0.1";

struct Preloaded {
  std::string index;
  std::string name;
  std::string password;
};

// Accounts of the "zh.txt" every window starts with, in the legacy plain form: no test has to
// register (and hash) first.
const std::vector<Preloaded> kAccounts = {
    {"7", "张三", "san"}, {"8", "李四", "si"},       {"0", "零号", "zero"}, {"-3", "负数", "neg"},
    {"9", "空密码", ""},  {"10", "Alice", "Secret"}, {"21", "u1", "p1"},    {"22", "u2", "p2"},
    {"23", "u3", "p3"},   {"24", "u4", "p4"},        {"25", "u5", "p5"},    {"26", "u6", "p6"},
};

const std::string& IndexOf(const std::string& name) {
  for (const Preloaded& a : kAccounts) {
    if (a.name == name) return a.index;
  }
  ADD_FAILURE() << "no preloaded account " << name;
  static const std::string none = "<none>";
  return none;
}

Lines AccountsFileLines() {
  Lines lines;
  for (const Preloaded& a : kAccounts) {
    lines.insert(lines.end(), {a.index, a.name, a.password, "", ""});
  }
  return lines;
}

// Runs the event loop until done holds; false when the hang guard ran out first.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = SteadyClock::now() + kHangGuard;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    QApplication::processEvents();
    ::usleep(1000);
  }
  return true;
}

std::string PortOf(const FrameClient& client) { return std::to_string(client.LocalPort()); }

// Sends a login and returns the kind of its reply, passing over the name lists that other
// connections' logins and closes push meanwhile.
std::string LoginReply(FrameClient& client, const std::string& name, const std::string& password) {
  SendRequest(client, "denglu.txt", {name, password}, "denglu");
  for (int frames = 0; frames < 1000; ++frames) {
    Frame frame = Expect(client);
    if (frame.kind() != "name") return frame.kind();
  }
  return "<only name lists>";
}

// A heartbeat round trip: once it is back, the server has accepted the connection.
void Heartbeat(FrameClient& client) {
  SendRequest(client, "xintiao.txt", {}, "xintiao");
  for (int frames = 0; frames < 1000; ++frames) {
    if (Expect(client).header.fileName == "xintiaos.txt") return;
  }
  ADD_FAILURE() << "no heartbeat reply";
}

class OperatorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteExchangeFile(folder_ / "zh.txt", AccountsFileLines());
    ServerConfig config;
    config.address = kIp;
    config.port = 0;
    config.programFolder = folder_.path();
    config.workingFolder = folder_.path();
    config.executableName = "framechat-server";
    window_ = std::make_unique<TForm1>(
        config, [this](const std::string& message) { errors_.push_back(message); });
    window_->show();
    ASSERT_TRUE(PumpUntil([this] { return window_->core().port() != 0; }));
    ASSERT_EQ(errors_, std::vector<std::string>{});
    ASSERT_NE(window_->view(), nullptr);
  }

  ServerState& state() { return window_->core().state(); }

  std::size_t ConnectionCount() {
    MutexLock lock(state().StateLock);
    return state().Connections ? state().Connections->Count() : 0;
  }

  // Waits, without running the event loop, until the registry holds n connections.
  bool WaitForConnections(std::size_t n) {
    const auto deadline = SteadyClock::now() + kHangGuard;
    while (ConnectionCount() != n) {
      if (SteadyClock::now() >= deadline) return false;
      ::usleep(1000);
    }
    return true;
  }

  // Connects and waits until the server has registered the connection, so that rows follow
  // the order of the calls. Runs no events: the view applies nothing until Rows().
  FrameClient Connect() {
    const std::size_t before = ConnectionCount();
    FrameClient client = FrameClient::Connect(kIp, window_->core().port());
    EXPECT_TRUE(WaitForConnections(before + 1));
    return client;
  }

  void Close(FrameClient& client) {
    const std::size_t before = ConnectionCount();
    client.Close();
    EXPECT_TRUE(WaitForConnections(before - 1));
  }

  void LogIn(FrameClient& client, const std::string& name, const std::string& password) {
    ASSERT_EQ(LoginReply(client, name, password), "dengluok") << name;
  }

  // The rows once the view has applied every request made so far, through the event loop as
  // the window runs it. A marker row queued behind the others shows when that point is reached.
  std::vector<TableRow> Rows() {
    const auto markerShown = [this] {
      const std::vector<TableRow> rows = TableText(window_->view()->Model());
      return !rows.empty() && rows.back()[3] == "marker";
    };
    {
      MutexLock lock(state().StateLock);
      state().View->AddConnectionRow({"marker", "0"});
    }
    EXPECT_TRUE(PumpUntil(markerShown));
    std::vector<TableRow> rows = TableText(window_->view()->Model());
    if (!rows.empty() && rows.back()[3] == "marker") rows.pop_back();
    {
      MutexLock lock(state().StateLock);
      state().View->DeleteConnectionRow({"marker", "0"});
    }
    EXPECT_TRUE(PumpUntil([&] { return !markerShown(); }));
    return rows;
  }

  TempFolder folder_;
  std::vector<std::string> errors_;
  std::unique_ptr<TForm1> window_;
};

TEST_F(OperatorWindowTest, SighupReloadsWithTheWindowOpenAndSigtermClosesIt) {
  const auto logFile = folder_ / "events.log";
  OpenEventLog(logFile);
  const auto logHas = [&](const std::string& text) {
    return PumpUntil([&] { return folder_.Read("events.log").find(text) != std::string::npos; });
  };
  std::filesystem::rename(logFile, folder_ / "events.log.1");
  ::raise(SIGHUP);
  // Ignored: the process lives on to see the rest.
  ::raise(SIGUSR1);
  ::raise(SIGUSR2);
  EXPECT_TRUE(logHas("log reopened"));
  EXPECT_TRUE(window_->isVisible());
  FrameClient client = Connect();
  Heartbeat(client);
  ::raise(SIGTERM);
  EXPECT_TRUE(PumpUntil([&] { return !window_->isVisible(); }));
  EXPECT_TRUE(logHas("close requested by SIGTERM"));
  CloseEventLog();
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

TEST_F(OperatorWindowTest, TheShownWindowIsForm1FilledByTheSixColumnTable) {
  EXPECT_EQ(window_->windowTitle(), "Form1");
  EXPECT_EQ(window_->size(), QSize(628, 442));
  ConnectionView* view = window_->view();
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(view->geometry(), window_->rect());
  ASSERT_EQ(view->header()->count(), 6);
  for (int c = 0; c < 6; ++c) EXPECT_EQ(view->header()->sectionSize(c), 100) << c;
  EXPECT_TRUE(Rows().empty());
}

TEST_F(OperatorWindowTest, TwoClientsFromOneAddressHaveTwoRowsInTheOrderTheyConnected) {
  FrameClient a = Connect();
  FrameClient b = Connect();
  ASSERT_NE(PortOf(a), PortOf(b));

  EXPECT_EQ(Rows(),
            (std::vector<TableRow>{NotLoggedIn(kIp, PortOf(a)), NotLoggedIn(kIp, PortOf(b))}));
}

TEST_F(OperatorWindowTest, ALoginRewritesOnlyTheRowOfItsConnection) {
  FrameClient a = Connect();
  FrameClient b = Connect();
  FrameClient c = Connect();
  LogIn(b, "张三", "san");

  EXPECT_EQ(Rows(), (std::vector<TableRow>{NotLoggedIn(kIp, PortOf(a)),
                                           LoggedIn("7", "张三", kIp, PortOf(b)),
                                           NotLoggedIn(kIp, PortOf(c))}));
}

TEST_F(OperatorWindowTest, ALoggedInRowShowsTheAccountsIndexAndNameAndNeverItsPassword) {
  struct Case {
    const char* what;
    std::string name;
    std::string password;
    std::string caption;
  };
  const std::vector<Case> cases = {
      {"an ordinary index", "李四", "si", "8"},
      {"index 0 looks like no login", "零号", "zero", "0"},
      {"a negative index keeps its sign", "负数", "neg", "-3"},
      {"an empty password is masked too", "空密码", "", "9"},
  };
  std::vector<FrameClient> clients;
  std::vector<TableRow> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clients.push_back(Connect());
    LogIn(clients.back(), c.name, c.password);
    // LoggedIn always shows "******" in the "pwd" column.
    expected.push_back(LoggedIn(c.caption, c.name, kIp, PortOf(clients.back())));
  }

  const std::vector<TableRow> rows = Rows();
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(rows[i], expected[i]);
  }
}

TEST_F(OperatorWindowTest, AFailedLoginLeavesEveryRowAsItWas) {
  struct Case {
    const char* what;
    std::string name;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"a wrong password", "张三", "wrong"},
      {"an unknown name", "nobody", "san"},
      {"the password with a trailing space", "张三", "san "},
      {"the name in another case", "alice", "Secret"},
      {"the password in another case", "Alice", "secret"},
      {"an empty password for an account that has one", "李四", ""},
  };
  FrameClient fresh = Connect();
  FrameClient loggedIn = Connect();
  LogIn(loggedIn, "李四", "si");
  const std::vector<TableRow> before = {NotLoggedIn(kIp, PortOf(fresh)),
                                        LoggedIn("8", "李四", kIp, PortOf(loggedIn))};
  ASSERT_EQ(Rows(), before);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoginReply(fresh, c.name, c.password), "dengluno");
    EXPECT_EQ(LoginReply(loggedIn, c.name, c.password), "dengluno");
    EXPECT_EQ(Rows(), before);
  }
}

TEST_F(OperatorWindowTest, LoggingInAgainWithAnotherAccountShowsTheSecondAccount) {
  FrameClient client = Connect();
  LogIn(client, "张三", "san");
  LogIn(client, "Alice", "Secret");

  EXPECT_EQ(Rows(), (std::vector<TableRow>{LoggedIn("10", "Alice", kIp, PortOf(client))}));
}

TEST_F(OperatorWindowTest, OneAccountLoggedInFromTwoConnectionsShowsOnBothRowsWithTheirAddresses) {
  FrameClient a = Connect();
  FrameClient b = Connect();
  LogIn(a, "张三", "san");
  ASSERT_EQ(Rows(), (std::vector<TableRow>{LoggedIn("7", "张三", kIp, PortOf(a)),
                                           NotLoggedIn(kIp, PortOf(b))}));
  LogIn(b, "张三", "san");

  EXPECT_EQ(Rows(), (std::vector<TableRow>{LoggedIn("7", "张三", kIp, PortOf(a)),
                                           LoggedIn("7", "张三", kIp, PortOf(b))}));
}

TEST_F(OperatorWindowTest, ClosingAConnectionRemovesOnlyItsRow) {
  FrameClient a = Connect();
  FrameClient b = Connect();
  FrameClient c = Connect();
  FrameClient d = Connect();
  LogIn(b, "张三", "san");
  LogIn(c, "李四", "si");
  const std::string portA = PortOf(a), portC = PortOf(c), portD = PortOf(d);

  Close(b);
  EXPECT_EQ(Rows(),
            (std::vector<TableRow>{NotLoggedIn(kIp, portA), LoggedIn("8", "李四", kIp, portC),
                                   NotLoggedIn(kIp, portD)}));
  Close(a);
  Close(d);
  EXPECT_EQ(Rows(), (std::vector<TableRow>{LoggedIn("8", "李四", kIp, portC)}));
}

TEST_F(OperatorWindowTest, AConnectionClosedBeforeItsRowWasAddedLeavesNoRow) {
  // No events run until Rows(): the connection's add, update and delete all wait in the
  // queue, so the delete is made before the add is applied.
  {
    FrameClient client = Connect();
    LogIn(client, "张三", "san");
    Close(client);
  }
  ASSERT_EQ(window_->view()->Model().rowCount(), 0);

  EXPECT_TRUE(Rows().empty());
}

TEST_F(OperatorWindowTest, RowsFollowTheOrderConnectionsOpenedAcrossManyClientThreads) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 8;
  std::atomic<int> finished{0};
  std::vector<std::vector<FrameClient>> kept(kThreads);
  std::vector<std::string> loggedInPort(kThreads);  // written by thread t only
  std::vector<std::thread> threads;
  const uint16_t port = window_->core().port();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread opens its connections, logs the first one in and closes every other one.
      // The heartbeats keep the burst within the listener's backlog of 15.
      std::vector<FrameClient> opened;
      for (int i = 0; i < kPerThread; ++i) {
        opened.push_back(FrameClient::Connect(kIp, port));
        Heartbeat(opened.back());
      }
      const std::string name = "u" + std::to_string(t + 1);
      if (LoginReply(opened[0], name, "p" + std::to_string(t + 1)) == "dengluok") {
        loggedInPort[t] = PortOf(opened[0]);
      }
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 1) {
          opened[i].Close();
        } else {
          kept[t].push_back(std::move(opened[i]));
        }
      }
      ++finished;
    });
  }
  // The view drains while the clients work, as it would in a real run.
  EXPECT_TRUE(PumpUntil([&] { return finished == kThreads; }));
  for (std::thread& thread : threads) thread.join();
  std::map<std::string, std::string> accountOfPort;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_FALSE(loggedInPort[t].empty()) << t;
    accountOfPort[loggedInPort[t]] = "u" + std::to_string(t + 1);
  }
  ASSERT_TRUE(WaitForConnections(kThreads * kPerThread / 2));

  std::vector<TableRow> expected;
  {
    MutexLock lock(state().StateLock);
    for (std::size_t i = 0; i < state().Connections->Count(); ++i) {
      const Connection& c = state().Connections->At(i);
      auto account = accountOfPort.find(c.PeerPortText());
      if (account == accountOfPort.end()) {
        expected.push_back(NotLoggedIn(c.PeerIP(), c.PeerPortText()));
      } else {
        expected.push_back(
            LoggedIn(IndexOf(account->second), account->second, c.PeerIP(), c.PeerPortText()));
      }
    }
  }
  EXPECT_EQ(Rows(), expected);
}

TEST_F(OperatorWindowTest, DestroyingTheWindowWhileClientsConnectAndCloseEndsThemWithoutACrash) {
  std::vector<FrameClient> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Connect());
  LogIn(clients[1], "张三", "san");
  LogIn(clients[2], "李四", "si");

  // Connections open and close while the window goes, so requests are made while the listener
  // is being deactivated.
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  const uint16_t port = window_->core().port();
  std::thread churner([&] {
    for (int i = 0; i < 100000 && !stop; ++i) {
      try {
        FrameClient client = FrameClient::Connect(kIp, port);
        ++churned;
      } catch (const std::exception&) {
        return;  // the listener is gone
      }
    }
  });
  const auto deadline = SteadyClock::now() + kHangGuard;
  while (churned < 20 && SteadyClock::now() < deadline) ::usleep(1000);
  window_.reset();
  stop = true;
  churner.join();

  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i].WaitClosed(kHangGuard)) << i;
  }
  // Whatever was posted to the view before it went must find nothing to run.
  QApplication::processEvents();
}

TEST_F(OperatorWindowTest, AScreenshotShowsThreeConnectionsWithOneLoggedIn) {
  FrameClient a = Connect();
  FrameClient b = Connect();
  FrameClient c = Connect();
  LogIn(b, "张三", "san");
  ASSERT_EQ(Rows(), (std::vector<TableRow>{NotLoggedIn(kIp, PortOf(a)),
                                           LoggedIn("7", "张三", kIp, PortOf(b)),
                                           NotLoggedIn(kIp, PortOf(c))}));

  const std::filesystem::path path = FRAMECHAT_SCREENSHOT;
  std::filesystem::create_directories(path.parent_path());
  const QPixmap shot = window_->grab();
  ASSERT_TRUE(shot.save(QString::fromStdString(path.string()), "PNG")) << path;
  EXPECT_EQ(QImage(QString::fromStdString(path.string())).size(), QSize(628, 442));
}

}  // namespace
}  // namespace framechat
