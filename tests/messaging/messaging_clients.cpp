/*
 * Builds the accounts and connections that the name list and chat tests start from, and takes
 * frames off the clients in the order they arrive. A frame left unread is what the next
 * expectation on that client gets, so Login drains the push from every client it is given.
 * SetAddress and BindTo bypass the protocol and change the server's tables directly, holding
 * StateLock while they do.
 */
#include "tests/messaging/messaging_clients.h"

namespace framechat::messagingtest {

using testsupport::Expect;
using testsupport::SendRequest;

std::string AccountsFile(const std::vector<AccountRow>& rows) {
  Lines lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Five lines per account: index, name, password, address, port. A first row of ann and pa with
    // no address gives 1, ann, pa and two empty lines.
    lines.insert(lines.end(),
                 {std::to_string(i + 1), rows[i].name, rows[i].pwd, rows[i].ip, rows[i].port});
  }
  return EncodeExchangeFile(lines);
}

TestServer::Options WithAccounts(const std::vector<AccountRow>& rows) {
  TestServer::Options options;
  options.accountsFile = AccountsFile(rows);
  return options;
}

std::vector<FrameClient> ConnectInOrder(TestServer& server, std::size_t n) {
  std::vector<FrameClient> clients;
  // Connections already there count too: with 2 before, the first new client is awaited as the
  // third.
  const std::size_t before = server.ConnectionCount();
  for (std::size_t i = 0; i < n; ++i) {
    clients.push_back(server.Connect());
    EXPECT_TRUE(server.WaitForConnections(before + i + 1));
  }
  return clients;
}

std::string Entry(const std::string& name, const FrameClient& client) {
  return name + "|127.0.0.1|" + std::to_string(client.LocalPort());
}

Lines ExpectNameList(FrameClient& client) {
  Frame f = Expect(client);
  EXPECT_EQ(f.fields, (HeaderFields{"namelist.txt", std::to_string(f.body.size()), "server",
                                    "client", "name"}));
  // When no frame came, the check above has already failed, and lines() is not called on a frame
  // without fields.
  return f.fields.empty() ? Lines{} : f.lines();
}

Lines Login(TestServer& server, std::vector<FrameClient>& all, std::size_t who,
            const std::string& name, const std::string& pwd) {
  SendRequest(all[who], "denglu.txt", {name, pwd}, "denglu");
  // On the connection that logs in, the reply comes before the push, so it must be taken before
  // the loop below expects a list there.
  EXPECT_EQ(Expect(all[who]).kind(), "dengluok") << name;
  std::vector<Lines> copies;
  for (FrameClient& c : all) copies.push_back(ExpectNameList(c));
  for (std::size_t i = 1; i < copies.size(); ++i) {
    EXPECT_EQ(copies[i], copies[0]) << "client " << i << " after the login of " << name;
  }
  // Lists are built in memory and never written out.
  EXPECT_FALSE(server.folder().Exists("namelist.txt"));
  return copies.empty() ? Lines{} : copies[0];
}

void ExpectNothingElse(FrameClient& client) {
  client.SendFrame({.fileName = "xintiao.txt", .from = "probe", .to = "server", .kind = "xintiao"},
                   "");
  EXPECT_EQ(Expect(client).header.fileName, "xintiaos.txt");
}

Frame ExpectSkippingNameLists(FrameClient& client) {
  for (;;) {
    Frame f = Expect(client);
    if (f.header.fileName != "namelist.txt") return f;
  }
}

void ExpectStillServed(FrameClient& client) {
  client.SendFrame({.fileName = "xintiao.txt", .from = "probe", .to = "server", .kind = "xintiao"},
                   "");
  EXPECT_EQ(ExpectSkippingNameLists(client).header.fileName, "xintiaos.txt");
}

void SendChat(FrameClient& client, const Lines& lines) {
  SendRequest(client, "chat.txt", lines, "chat");
}

Lines ExpectChat(FrameClient& client, const std::string& fileName, const std::string& from,
                 const std::string& to) {
  Frame f = Expect(client);
  EXPECT_EQ(f.fields, (HeaderFields{fileName, std::to_string(f.body.size()), from, to, "chat"}));
  return f.fields.empty() ? Lines{} : f.lines();
}

void SetAddress(TestServer& server, std::size_t i, const std::string& ip, const std::string& port) {
  MutexLock lock(server.state().StateLock);
  server.state().Accounts->at(i).ip = ip;
  server.state().Accounts->at(i).port = port;
}

void BindTo(TestServer& server, std::size_t i, const FrameClient& client) {
  MutexLock lock(server.state().StateLock);
  ConnectionRegistry& registry = *server.state().Connections;
  for (std::size_t k = 0; k < registry.Count(); ++k) {
    Connection& connection = registry.At(k);
    if (connection.PeerPort() != client.LocalPort()) continue;
    Account& account = server.state().Accounts->at(i);
    account.ip = connection.PeerIP();
    account.port = connection.PeerPortText();
    server.state().Accounts->Bind(account, connection);
    return;
  }
  // Reached only when no registered connection matched. The failure does not stop the test, which
  // goes on with the account unbound.
  ADD_FAILURE() << "no connection from port " << client.LocalPort();
}

}  // namespace framechat::messagingtest
