// SIGKILL at random moments while clients register, round after round on the same folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/limits.h"
#include "base/errors.h"
#include "tests/faults/server_process.h"
#include "tests/support/temp_folder.h"

namespace framechat::faults {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 12;
constexpr int kClients = 4;
constexpr int kRegistrationsPerClient = 40;  // more than fit in a round: the kill ends it

// FRAMECHAT_FAULT_SEED repeats a run; otherwise each run kills at other moments.
unsigned Seed() {
  if (const char* text = std::getenv("FRAMECHAT_FAULT_SEED")) return std::stoul(text);
  return std::random_device{}();
}

// Registers names one after another until the server goes away. A name counts as confirmed
// once its "zhuceok" has arrived and a heartbeat sent after it has been answered: the
// connection's next frame is handled only after the registration, its save included, ended.
void RegisterUntilKilled(uint16_t port, const std::string& prefix, std::mutex& mutex,
                         std::set<std::string>& confirmed) {
  try {
    // One connection may hold only so many accounts: a fast machine registers more than that
    // before the kill, so each batch comes over a connection of its own.
    std::optional<FrameClient> client;
    for (int i = 0; i < kRegistrationsPerClient; ++i) {
      if (i % limits::kMaxBoundAccountsPerConnection == 0) {
        client.reset();
        client.emplace(FrameClient::Connect("127.0.0.1", port));
      }
      const std::string name = prefix + std::to_string(i);
      client->SendLines({.fileName = "zhuce.txt", .from = name, .to = "server", .kind = "zhuce"},
                        {name, "pw-" + name});
      auto reply = ReceiveReply(*client, 10s);
      if (!reply) return;
      if (reply->kind() != "zhuceok") {
        ADD_FAILURE() << name << " got " << reply->kind();
        return;
      }
      if (!HeartbeatAnswered(*client, name)) return;
      std::lock_guard<std::mutex> lock(mutex);
      confirmed.insert(name);
    }
  } catch (const Error&) {
    // The kill: the connection breaks somewhere in the stream.
  }
}

TEST(KilledServer, LeavesAnAccountsFileThatLoadsAndHoldsEveryConfirmedRegistration) {
  const unsigned seed = Seed();
  SCOPED_TRACE("FRAMECHAT_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> killAfterMs(0, 600);

  testsupport::TempFolder folder;
  folder.Write("zh.txt", "");
  std::set<std::string> confirmed;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess server(folder.path());
    ASSERT_TRUE(server.running());
    // Start-up loaded what the killed run left, without a word, and cleared its temporaries.
    EXPECT_EQ(server.Log(), "");
    EXPECT_EQ(TemporaryFiles(folder.path()), 0u);

    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      const std::string prefix = "r" + std::to_string(round) + "c" + std::to_string(c) + "n";
      clients.emplace_back(RegisterUntilKilled, server.port(), prefix, std::ref(mutex),
                           std::ref(confirmed));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    server.Kill();
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(server.Log(), "");  // registrations report nothing; a sanitizer would

    Lines lines;
    ASSERT_NO_THROW(lines = ReadExchangeFile(folder / "zh.txt"));
    EXPECT_EQ(lines.size() % kLinesPerAccount, 0u) << "a torn file";
    AccountTable table;
    ASSERT_NO_THROW(LoadAccounts(lines, table));
    std::set<std::string> names;
    for (std::size_t i = 0; i < table.size(); ++i) names.insert(table.at(i).name);
    for (const std::string& name : confirmed) EXPECT_TRUE(names.count(name)) << name << " lost";
  }
  // Registrations did happen between the kills, or the test proved nothing.
  EXPECT_FALSE(confirmed.empty());
}

// A legacy plain password is replaced by its hash on its first good login; the change reaches
// the disk before the login's connection is served further, so a kill right after it leaves no
// plain password behind.
TEST(KilledServer, RightAfterAMigratingLoginLeavesOnlyTheHashInTheAccountsFile) {
  testsupport::TempFolder folder;
  folder.Write("zh.txt", EncodeExchangeFile({"1", "ann", "plain-secret-7", "127.0.0.1", "40000",
                                             "2", "bob", "other-plain-3", "127.0.0.1", "40001"}));
  ServerProcess server(folder.path());
  ASSERT_TRUE(server.running());
  FrameClient client = server.Connect();
  client.SendLines({.fileName = "denglu.txt", .from = "ann", .to = "server", .kind = "denglu"},
                   {"ann", "plain-secret-7"});
  auto reply = ReceiveReply(client, 10s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind(), "dengluok");
  ASSERT_TRUE(HeartbeatAnswered(client, "after the login"));
  server.Kill();

  const std::string saved = folder.Read("zh.txt");
  EXPECT_EQ(saved.find("plain-secret-7"), std::string::npos);
  Lines lines;
  ASSERT_NO_THROW(lines = ReadExchangeFile(folder / "zh.txt"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "ann");
  EXPECT_TRUE(lines[2].starts_with("$argon2id$")) << lines[2];
  // An account that did not log in keeps its legacy password until it does.
  EXPECT_EQ(lines[7], "other-plain-3");
}

}  // namespace
}  // namespace framechat::faults
