// Helpers for the name list and chat tests: preloaded accounts, clients in a known registry
// order, logins that take the pushes they cause off every client, and a barrier that shows
// that nothing else was sent to a client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_server.h"
#include "transport/exchange_file.h"

namespace framechat::messagingtest {

using testsupport::TestServer;

struct AccountRow {
  std::string name;
  std::string pwd;
  std::string ip;
  std::string port;
};

// The accounts file for the rows, indexes 1 to n. Passwords are plain, as in an old file.
std::string AccountsFile(const std::vector<AccountRow>& rows);
TestServer::Options WithAccounts(const std::vector<AccountRow>& rows);

// Connects n clients, each registered before the next connects, so that the registry holds
// them in this order after any that were there before.
std::vector<FrameClient> ConnectInOrder(TestServer& server, std::size_t n);

// "name|127.0.0.1|port" of the account name bound to client.
std::string Entry(const std::string& name, const FrameClient& client);

// Takes a name list frame off the client, checks its header, returns its lines.
Lines ExpectNameList(FrameClient& client);

// Logs all[who] in; takes "dengluok" off it, then the pushed list off every client of all (all
// must be every connected client). Every copy must be the same list, and none is on disk.
// Returns it.
Lines Login(TestServer& server, std::vector<FrameClient>& all, std::size_t who,
            const std::string& name, const std::string& pwd);

// The next frame must be a heartbeat reply to a heartbeat sent now. The server handles one
// frame at a time under its lock, so whatever was due to the client from requests already
// answered arrives before that reply.
void ExpectNothingElse(FrameClient& client);

// The next frame that is not a name list (a disconnect elsewhere may push one at any time).
Frame ExpectSkippingNameLists(FrameClient& client);

// The client is still served: a heartbeat is answered (name lists on the way are skipped).
void ExpectStillServed(FrameClient& client);

// Sends the lines as the chat request "chat.txt".
void SendChat(FrameClient& client, const Lines& lines);

// A chat copy: checks file name, from, to, kind and byte count, returns its lines.
Lines ExpectChat(FrameClient& client, const std::string& fileName, const std::string& from,
                 const std::string& to);

// Sets the stored address of account i, as an edited accounts file would leave it; it binds
// nothing.
void SetAddress(TestServer& server, std::size_t i, const std::string& ip, const std::string& port);

// Binds account i to the client's connection as a login there would, without the login's
// reply or name list push.
void BindTo(TestServer& server, std::size_t i, const FrameClient& client);

}  // namespace framechat::messagingtest
