// The request handlers without sockets: requests run through the dispatcher on the server's
// state as the server core runs them, and connections keep every frame they are given.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/name_list.h"
#include "requests/dispatcher.h"
#include "tests/support/recording_connection.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedFrame;
using testsupport::RecordingConnection;
using testsupport::RecordingView;
using testsupport::TempFolder;

// Plain passwords, as an old accounts file holds them; no addresses yet.
const std::string kAccounts =
    "1\nalice\nsecret\n\n\n"
    "2\nbob\nhunter2\n\n\n"
    "3\ndave\nletmein\n\n\n";

// What start-up makes of the state, and the three things the server core does with it:
// a connection's arrival, one request frame, and a connection's end.
class SocketlessServer {
 public:
  // The initializer of state_ already uses folder_ and view_, and its error callback appends to
  // errors_, so those members must be declared before state_. The constructor body then puts the
  // accounts file in place and fills the table, registry and store that the handlers use.
  explicit SocketlessServer(std::function<void(ServerConfig&)> configure = {})
      : state_(Config(folder_, configure), &view_,
               [this](const std::string& message) { errors_.push_back(message); }) {
    // The file has to exist before Load below reads it, and each server writes a fresh copy into
    // its own folder, so no test sees accounts another one added.
    folder_.Write("zh.txt", kAccounts);
    MutexLock lock(state_.StateLock);
    state_.Accounts = std::make_unique<AccountTable>();
    state_.Connections = std::make_unique<ConnectionRegistry>();
    state_.AccountsStore = std::make_unique<AccountsFile>(folder_ / "zh.txt");
    EXPECT_EQ(state_.AccountsStore->Load(*state_.Accounts), "");
  }

  ServerState& state() { return state_; }
  TempFolder& folder() { return folder_; }
  RecordingView& view() { return view_; }
  const std::vector<std::string>& errors() const { return errors_; }

  // ServerConnect: the connection joins the registry, after those connected before it.
  RecordingConnection& Connect(const std::string& ip = "192.0.2.1") {
    // Ports count up from 4000 in the order of the Connect calls: the first connection is 4000,
    // the second 4001, the third 4002. Expected name list lines are spelled out with these
    // numbers, so an added or reordered Connect changes them.
    auto connection = std::make_shared<RecordingConnection>(ip, nextPort_++);
    UnitOfWork unit(state_);
    state_.Connections->Append(*connection);
    // Keeps the connection alive for as long as the server object, so the reference returned here
    // stays usable even after Leave has taken it out of the registry. Growth of the vector moves
    // only the pointers, not the connections.
    connections_.push_back(connection);
    return *connection;
  }

  // ServerDisconnect of a connection that ended.
  void Leave(RecordingConnection& connection) {
    // The limiter knows the connection by its address, so its entry is dropped as soon as the
    // connection ends.
    state_.LoginLimiter.Forget(&connection);
    UnitOfWork unit(state_);
    state_.Connections->Remove(connection);
    // The list is pushed only if an account was unbound; the end of a connection that never logged
    // in changes nothing others can see.
    if (state_.Accounts->UnbindConnection(connection)) BroadcastNameList(state_);
  }

  // One request frame of kind with lines as its body, prepared as ServerExecute prepares it
  // (decoded and its reply made before the lock) and dispatched in a unit of work of its own,
  // as the slow-work threads run logins and registrations. Returns when the login throttle
  // lets it be verified: the server holds the request until then, and here it runs at once.
  Clock::time_point Run(RecordingConnection& requester, const std::string& kind,
                        const Lines& lines) {
    const std::string body = EncodeExchangeFile(lines);
    // A run of kind "denglu" gets the file name "denglu.txt" and the sizes of the encoded body,
    // not of the lines. Requests go from client to server, the opposite of the direction expected
    // in the replies.
    const HeaderFields fields{kind + ".txt", std::to_string(body.size()), "client", "server", kind};
    const RequestKind* entry = FindRequestKind(fields);
    Request request{requester, fields, {}, {}, nullptr};
    PrepareRequest(entry, request, body);
    // Asked for before the request is dispatched, so the outcome of this request cannot affect its
    // own turn, only that of a later one. A kind that is unknown or has no turn function counts as
    // due now.
    const Clock::time_point turn =
        entry && entry->turn ? entry->turn(state_, request) : Clock::now();
    // The unit ends when Run returns or throws, so a caller that looks at the connections
    // afterwards sees frames that have been flushed.
    UnitOfWork unit(state_);
    DispatchRequest(state_, entry, request);
    return turn;
  }

  // The name of the account bound to connection first, or "" for none.
  std::string BoundName(const RecordingConnection& connection) {
    // The lock covers both the lookup and the copying of the name; the caller gets a string of its
    // own and no pointer into the table.
    MutexLock lock(state_.StateLock);
    const Account* bound = state_.Accounts->BoundTo(connection);
    return bound ? bound->name : "";
  }

  std::size_t AccountCount() {
    MutexLock lock(state_.StateLock);
    return state_.Accounts->size();
  }

  // Binds name, appended with a plain password when the table has no such account, to
  // connection, as a login would have.
  void BindDirectly(RecordingConnection& connection, const std::string& name) {
    MutexLock lock(state_.StateLock);
    Account* account = state_.Accounts->FirstNamed(name);
    if (!account) {
      // The index is one more than the current size, as a registration gives it: with the three
      // accounts of the file, "u0" becomes number 4. Its password is derived from its name, so a
      // test can later log in as "u3" with "pw-u3".
      account = &state_.Accounts->Append(
          {static_cast<int32_t>(state_.Accounts->size() + 1), name, "pw-" + name, "", "", nullptr});
    }
    // The account takes over the connection's address as well as the binding, for a new account
    // and for one already in the table. No frame is sent and the accounts file is not written.
    account->ip = connection.PeerIP();
    account->port = connection.PeerPortText();
    state_.Accounts->Bind(*account, connection);
  }

 private:
  static ServerConfig Config(const TempFolder& folder,
                             const std::function<void(ServerConfig&)>& configure) {
    // Static, and handed the folder as an argument, because it runs while the server object is
    // still being constructed.
    ServerConfig config;
    config.programFolder = folder.path();
    config.workingFolder = folder.path();
    config.executableName = "framechat-server";
    // Runs last, so a test can override the defaults set above. The check is needed because the
    // default argument is an empty function, and calling one throws.
    if (configure) configure(config);
    return config;
  }

  // Members are constructed in this order: folder_, view_ and errors_ come before state_, which
  // refers to them, and outlive it.
  TempFolder folder_;
  RecordingView view_;
  std::vector<std::string> errors_;
  ServerState state_;
  std::vector<std::shared_ptr<RecordingConnection>> connections_;
  uint16_t nextPort_ = 4000;
};

// What connection was given since the last look, taken off it. Every frame must have been
// handed to the socket by the end of the unit of work that queued it.
std::vector<RecordedFrame> Received(RecordingConnection& connection) {
  // Compares the counts before Take empties the record. A mismatch is reported without stopping
  // the test, so the frames themselves are still compared by the caller.
  EXPECT_EQ(connection.Flushed().size(), connection.Frames().size())
      << "frames queued and never flushed";
  return connection.Take();
}

// "kind file from>to" for each frame, in order.
std::vector<std::string> Summary(const std::vector<RecordedFrame>& frames) {
  std::vector<std::string> summary;
  for (const RecordedFrame& f : frames) {
    summary.push_back(f.kind + " " + f.fileName + " " + f.from + ">" + f.to);
  }
  return summary;
}

// Summaries of the server's replies, in the form Summary produces, so that a test can state a
// whole sequence of frames as a list of strings.
const std::string kLoginOk = "dengluok dengluok.txt server>client";
const std::string kLoginNo = "dengluno dengluno.txt server>client";
const std::string kNameList = "name namelist.txt server>client";
const std::string kRegisterOk = "zhuceok zhuceok.txt server>client";
const std::string kRegisterNo = "zhuceno zhuceno.txt server>client";

// Each case runs one login on a server of its own and looks at everything it may touch: the reply,
// the frames of an uninvolved connection, the binding and the view. A refusal may leave a trace in
// the reply only.
TEST(LoginHandler, OnlyTheRightPasswordOfAnExactNameBindsAndPushesTheList) {
  struct Case {
    const char* name;
    Lines request;
    bool accepted;
  };
  const Case cases[] = {
      {"right password, extra line carried back", {"alice", "secret", "more"}, true},
      {"wrong password", {"alice", "Secret"}, false},
      {"password with a trailing blank", {"alice", "secret "}, false},
      {"unknown name", {"carol", "secret"}, false},
      {"name in another case", {"Alice", "secret"}, false},
      {"another account's password", {"alice", "hunter2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so neither a binding nor a counted failure carries over to the
    // next.
    SocketlessServer server;
    RecordingConnection& requester = server.Connect();
    RecordingConnection& bystander = server.Connect();
    server.Run(requester, "denglu", c.request);

    const auto replies = Received(requester);
    const auto pushed = Received(bystander);
    ASSERT_FALSE(replies.empty());
    // The reply carries the request's own lines, whatever the outcome.
    EXPECT_EQ(replies[0].lines(), c.request);
    if (c.accepted) {
      EXPECT_EQ(Summary(replies), (std::vector<std::string>{kLoginOk, kNameList}));
      // The requester connected first and so has port 4000; the line reads name, address and port.
      // The bystander, which never logged in, is sent the list too.
      EXPECT_EQ(replies[1].lines(), Lines{"alice|192.0.2.1|4000"});
      EXPECT_EQ(Summary(pushed), std::vector<std::string>{kNameList});
      EXPECT_EQ(server.BoundName(requester), "alice");
      EXPECT_EQ(server.view().Log(),
                std::vector<std::string>{"update 192.0.2.1 4000 1 alice 192.0.2.1 4000"});
    } else {
      EXPECT_EQ(Summary(replies), std::vector<std::string>{kLoginNo});
      EXPECT_TRUE(pushed.empty());
      EXPECT_EQ(server.BoundName(requester), "");
      EXPECT_TRUE(server.view().Log().empty());
    }
    // A wrong password is answered but does not cost the client its connection.
    EXPECT_FALSE(requester.closed());
  }
}

// Both logins use the right password, so the second is accepted although the account is already
// bound. The binding moves from port 4000 to 4001, and the new list is what shows that to the
// first connection.
TEST(LoginHandler, ALoginElsewhereMovesTheAccountAndTheOldConnectionIsToldByTheList) {
  SocketlessServer server;
  RecordingConnection& first = server.Connect();
  RecordingConnection& second = server.Connect();
  server.Run(first, "denglu", {"alice", "secret"});
  // Takes off the frames of the first login, so that what is compared below comes from the second
  // one alone.
  Received(first);
  Received(second);

  server.Run(second, "denglu", {"alice", "secret"});
  EXPECT_EQ(Summary(Received(second)), (std::vector<std::string>{kLoginOk, kNameList}));
  const auto pushed = Received(first);
  ASSERT_EQ(Summary(pushed), std::vector<std::string>{kNameList});
  EXPECT_EQ(pushed[0].lines(), Lines{"alice|192.0.2.1|4001"});
  EXPECT_EQ(server.BoundName(first), "");
  EXPECT_EQ(server.BoundName(second), "alice");
}

// The name and password are right, so the closing connection is the only reason for the missing
// reply, push and binding.
TEST(LoginHandler, AConnectionThatIsClosingIsNeitherAnsweredNorBound) {
  SocketlessServer server;
  RecordingConnection& requester = server.Connect();
  RecordingConnection& bystander = server.Connect();
  requester.MarkClosing();
  server.Run(requester, "denglu", {"alice", "secret"});
  EXPECT_TRUE(Received(requester).empty());
  EXPECT_TRUE(Received(bystander).empty());
  EXPECT_EQ(server.BoundName(requester), "");
}

// Run reports the turn but does not wait for it, so the test can check that an attempt was put off
// by an hour and still see at once how it is verified.
TEST(LoginHandler, FailuresPutTheNextAttemptOffUntilItsTurnAndASuccessClearsThem) {
  // A wait far longer than the test: a turn either lies ahead or is now.
  SocketlessServer server([](ServerConfig& config) {
    config.loginDelayBase = 1h;
    config.loginDelayCap = 1h;
  });
  RecordingConnection& guesser = server.Connect();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Clock::time_point turn = server.Run(guesser, "denglu", {"alice", "guess"});
    // The present is read after Run returns, so a turn that was "now" when it was asked for
    // passes. The third guess is still free because its turn was set before its own failure
    // counted.
    EXPECT_LE(turn, Clock::now());
    EXPECT_EQ(Summary(Received(guesser)), std::vector<std::string>{kLoginNo});
  }
  // Past its free failures, the request is held until its turn; once that comes, it is
  // verified like any other.
  const Clock::time_point held = server.Run(guesser, "denglu", {"alice", "secret"});
  // Half of the configured hour is margin enough to tell a held request from one that is due,
  // whatever time the attempts before it took.
  EXPECT_GT(held, Clock::now() + 30min);
  EXPECT_EQ(Summary(Received(guesser)), (std::vector<std::string>{kLoginOk, kNameList}));
  // Still the same connection, now with another account: had the success not cleared the failures,
  // this turn would lie ahead as well.
  const Clock::time_point next = server.Run(guesser, "denglu", {"bob", "hunter2"});
  EXPECT_LE(next, Clock::now());
  EXPECT_EQ(Summary(Received(guesser)), (std::vector<std::string>{kLoginOk, kNameList}));
}

// Sixteen bindings, u0 to u15, are made directly, which spares sixteen logins. A further account
// is refused despite its right password, while logging in again to one already held adds no
// binding and is accepted.
TEST(LoginHandler, AConnectionSpeakingForSixteenAccountsGetsNoOtherButStillOneItHolds) {
  SocketlessServer server;
  RecordingConnection& requester = server.Connect();
  RecordingConnection& bystander = server.Connect();
  for (int i = 0; i < 16; ++i) server.BindDirectly(requester, "u" + std::to_string(i));

  server.Run(requester, "denglu", {"alice", "secret"});
  EXPECT_EQ(Summary(Received(requester)), std::vector<std::string>{kLoginNo});
  EXPECT_TRUE(Received(bystander).empty());
  {
    // The test reads the table itself here, so it takes the lock, and the block gives it up before
    // the next Run.
    MutexLock lock(server.state().StateLock);
    EXPECT_EQ(server.state().Accounts->FirstNamed("alice")->boundTo, nullptr);
  }
  server.Run(requester, "denglu", {"u3", "pw-u3"});
  EXPECT_EQ(Summary(Received(requester)), (std::vector<std::string>{kLoginOk, kNameList}));
}

// Every case runs one registration on a fresh server. An accepted one must show up in the table,
// the binding and the saved file; a refused one must leave the account count, the file's bytes and
// the binding as they were.
TEST(RegistrationHandler, ANewAcceptedNameIsBoundAndSavedAndEveryRefusalChangesNothing) {
  // What is done to the server before the request: nothing, sixteen accounts bound to the
  // requester, or one registration made from the requester's address.
  enum class Before { kNothing, kSixteenBound, kAddressUsedItsRegistrations };
  struct Case {
    const char* name;
    Lines request;
    Before before;
    bool accepted;
  };
  const Case cases[] = {
      {"a free name, extra line carried back", {"carol", "pw", "more"}, Before::kNothing, true},
      {"a taken name", {"alice", "pw"}, Before::kNothing, false},
      {"a name that looks like a taken one", {"\xD0\xB0lice", "pw"}, Before::kNothing, false},
      {"a taken name in another case is free", {"Alice", "pw"}, Before::kNothing, true},
      {"a blank at the end", {"carol ", "pw"}, Before::kNothing, false},
      {"a control character", {"ca\trol", "pw"}, Before::kNothing, false},
      {"an invisible character", {"ca\xE2\x80\x8Brol", "pw"}, Before::kNothing, false},
      {"the name for everyone", {"所有人", "pw"}, Before::kNothing, false},
      {"the server's own name", {"server", "pw"}, Before::kNothing, false},
      {"longer than a name list line takes",
       {std::string(256, 'x'), "pw"},
       Before::kNothing,
       false},
      {"a connection speaking for sixteen accounts", {"carol", "pw"}, Before::kSixteenBound, false},
      {"an address past its registrations",
       {"carol", "pw"},
       Before::kAddressUsedItsRegistrations,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One registration a minute is enough for the single request of most cases, and lets one
    // earlier registration use up the address's share.
    SocketlessServer server([](ServerConfig& config) { config.maxRegistrationsPerMinute = 1; });
    RecordingConnection& requester = server.Connect();
    RecordingConnection& bystander = server.Connect();
    if (c.before == Before::kSixteenBound) {
      for (int i = 0; i < 16; ++i) server.BindDirectly(requester, "u" + std::to_string(i));
    }
    if (c.before == Before::kAddressUsedItsRegistrations) {
      // Connected with the default address, the same as the requester's, so its registration
      // counts against the requester although it comes over another connection.
      RecordingConnection& neighbour = server.Connect();
      server.Run(neighbour, "zhuce", {"erin", "pw"});
      ASSERT_EQ(Summary(Received(neighbour)), std::vector<std::string>{kRegisterOk});
    }
    // Taken after the preparation, so accounts added by it, such as erin or u0 to u15, belong to
    // the starting point.
    const std::size_t accounts = server.AccountCount();
    const std::string file = server.folder().Read("zh.txt");
    // This is "u0" where sixteen accounts were bound and empty otherwise, so a refusal is checked
    // to keep an existing binding as well as not to make one.
    const std::string boundBefore = server.BoundName(requester);

    server.Run(requester, "zhuce", c.request);
    const auto replies = Received(requester);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].lines(), c.request);
    // No registration pushes the list.
    EXPECT_TRUE(Received(bystander).empty());
    if (c.accepted) {
      EXPECT_EQ(Summary(replies), std::vector<std::string>{kRegisterOk});
      // Called before the lock below because AccountCount takes the same lock itself. It is an
      // ASSERT because the next lines read the entry at the end of the table.
      ASSERT_EQ(server.AccountCount(), accounts + 1);
      MutexLock lock(server.state().StateLock);
      const Account& added = server.state().Accounts->at(accounts);
      EXPECT_EQ(added.name, c.request[0]);
      // Positions in the table count from 0 and indexes from 1: with three accounts before, the
      // new one is at position 3 and has index 4.
      EXPECT_EQ(added.index, static_cast<int32_t>(accounts + 1));
      EXPECT_EQ(added.boundTo, &requester);
      EXPECT_EQ(added.ip, "192.0.2.1");
      EXPECT_EQ(added.port, "4000");
      const Lines saved = ReadExchangeFile(server.folder() / "zh.txt");
      ASSERT_EQ(saved.size(), 5 * (accounts + 1));
      EXPECT_EQ(saved[5 * accounts + 1], c.request[0]);
      EXPECT_NE(saved[5 * accounts + 2], c.request[1]);  // a hash, never the password
    } else {
      EXPECT_EQ(Summary(replies), std::vector<std::string>{kRegisterNo});
      EXPECT_EQ(server.AccountCount(), accounts);
      EXPECT_EQ(server.folder().Read("zh.txt"), file);
      EXPECT_EQ(server.BoundName(requester), boundBefore);
    }
  }
}

// Shows the order of the checks: a taken name is refused before the password line is needed, while
// a free name gets as far as reading that line and fails there.
TEST(RegistrationHandler, ARequestWithoutAPasswordLineIsRefusedWhenTakenAndFailsWhenFree) {
  SocketlessServer server;
  RecordingConnection& requester = server.Connect();
  server.Run(requester, "zhuce", {"alice"});
  EXPECT_EQ(Summary(Received(requester)), std::vector<std::string>{kRegisterNo});
  // A try block and not EXPECT_THROW, because the kind of the error is checked too. ADD_FAILURE
  // catches the case where nothing is thrown.
  try {
    server.Run(requester, "zhuce", {"carol"});
    ADD_FAILURE() << "a free name without a password should fail the request";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kListIndex);
  }
  // The failed request leaves neither a reply nor a half-made account behind: the table still
  // holds the three accounts of the file.
  EXPECT_TRUE(Received(requester).empty());
  EXPECT_EQ(server.AccountCount(), 3u);
}

// Saving is made to fail after the name has passed its checks, so the new account has to be taken
// out of the table and unbound again. The client sees an ordinary refusal, and the error callback
// is called once.
TEST(RegistrationHandler, ARegistrationThatCannotBeSavedIsTakenBackRefusedAndReported) {
  SocketlessServer server;
  RecordingConnection& requester = server.Connect();
  // The accounts file cannot be replaced: a folder with something in it stands in its place.
  std::filesystem::remove(server.folder() / "zh.txt");
  std::filesystem::create_directory(server.folder() / "zh.txt");
  server.folder().Write("zh.txt/keep", "x");

  server.Run(requester, "zhuce", {"carol", "pw"});
  EXPECT_EQ(Summary(Received(requester)), std::vector<std::string>{kRegisterNo});
  EXPECT_EQ(server.AccountCount(), 3u);
  EXPECT_EQ(server.BoundName(requester), "");
  EXPECT_EQ(server.errors().size(), 1u);
  // The name is free again.
  std::filesystem::remove_all(server.folder() / "zh.txt");
  // Were carol still in the table, this second try would be refused as a taken name.
  server.Run(requester, "zhuce", {"carol", "pw"});
  EXPECT_EQ(Summary(Received(requester)), std::vector<std::string>{kRegisterOk});
}

// alice on one connection, bob on another, a third that never logged in; dave is offline.
class ChatHandler : public ::testing::Test {
 protected:
  // Alice and bob log in through the real handler, and the lists pushed by that reach all three
  // connections. They are taken off here so that each test starts with nothing received.
  void SetUp() override {
    server.Run(alice, "denglu", {"alice", "secret"});
    server.Run(bob, "denglu", {"bob", "hunter2"});
    for (RecordingConnection* c : {&alice, &bob, &stranger}) Received(*c);
  }

  // The server must be declared before the three references, whose initializers call Connect on
  // it.
  SocketlessServer server;
  RecordingConnection& alice = server.Connect("192.0.2.1");
  RecordingConnection& bob = server.Connect("192.0.2.2");
  RecordingConnection& stranger = server.Connect("192.0.2.3");
};

// All cases run on the same three connections, which works because a chat changes no binding and
// each round takes off whatever arrived. A sender must name an account bound to its own
// connection, spelled exactly; otherwise nobody receives anything, not even an echo.
TEST_F(ChatHandler, EachRouteSendsItsCopiesToTheRightConnectionsOnly) {
  struct Case {
    const char* name;
    RecordingConnection* from;
    Lines chat;
    // Per connection (alice, bob, stranger): its copies, each "kind file from>to".
    std::vector<std::string> toAlice, toBob, toStranger;
  };
  const std::string all = "chat chatall.txt alice>所有人";
  // The echo and the relay have the same header, so one string stands for both and only the
  // receiving connection tells them apart.
  const std::string one = "chat chatone.txt alice>bob";
  // The overlong recipient in the last case raises no error here, since the stranger is not bound
  // to alice and the chat is dropped before a header is made. The same chat from alice's own
  // connection fails the request.
  const Case cases[] = {
      {"to everyone, the sender's own and a stranger's included",
       &alice,
       {"alice", "所有人", "hi", "there"},
       {all},
       {all},
       {all}},
      {"to one: the echo, then the relay", &alice, {"alice", "bob", "hi"}, {one}, {one}, {}},
      {"to oneself", &alice, {"alice", "alice", "note"}, {"chat chatsame.txt alice>alice"}, {}, {}},
      {"to a name no account has: the echo only",
       &alice,
       {"alice", "nobody", "hi"},
       {"chat chatone.txt alice>nobody"},
       {},
       {}},
      {"to an offline account: the echo only",
       &alice,
       {"alice", "dave", "hi"},
       {"chat chatone.txt alice>dave"},
       {},
       {}},
      {"to a name in another case: the echo only",
       &alice,
       {"alice", "Bob", "hi"},
       {"chat chatone.txt alice>Bob"},
       {},
       {}},
      {"from a connection that never logged in", &stranger, {"alice", "所有人", "hi"}, {}, {}, {}},
      {"in the name of an account bound elsewhere", &bob, {"alice", "bob", "hi"}, {}, {}, {}},
      {"from a sender name in another case", &alice, {"Alice", "所有人", "hi"}, {}, {}, {}},
      {"from an offline account's name", &stranger, {"dave", "bob", "hi"}, {}, {}, {}},
      {"from a stranger, to a name no header could carry",
       &stranger,
       {"alice", std::string(17000, 'r'), "hi"},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Run(*c.from, "chat", c.chat);
    const std::vector<RecordedFrame> got[] = {Received(alice), Received(bob), Received(stranger)};
    EXPECT_EQ(Summary(got[0]), c.toAlice);
    EXPECT_EQ(Summary(got[1]), c.toBob);
    EXPECT_EQ(Summary(got[2]), c.toStranger);
    // Every copy carries all the chat lines unchanged.
    for (const auto& frames : got) {
      for (const RecordedFrame& f : frames) EXPECT_EQ(f.lines(), c.chat);
    }
  }
}

// Bob is still bound while his connection closes, so he is found as a recipient but given no copy.
// A chat to everyone likewise passes him over and still reaches the others.
TEST_F(ChatHandler, ARecipientWhoseConnectionIsClosingGetsNothingAndTheSenderTheEcho) {
  bob.MarkClosing();
  server.Run(alice, "chat", {"alice", "bob", "hi"});
  EXPECT_EQ(Summary(Received(alice)), std::vector<std::string>{"chat chatone.txt alice>bob"});
  EXPECT_TRUE(Received(bob).empty());
  server.Run(alice, "chat", {"alice", "所有人", "hi"});
  EXPECT_EQ(Received(alice).size(), 1u);
  EXPECT_TRUE(Received(bob).empty());
  EXPECT_EQ(Received(stranger).size(), 1u);
}

// One connection may speak for several accounts. With dave bound to alice's connection, the echo
// for the sender and the relay for the recipient both go there, as two equal frames.
TEST_F(ChatHandler, ARecipientBoundToTheSendersOwnConnectionGetsTheRelayThereAfterTheEcho) {
  server.BindDirectly(alice, "dave");
  server.Run(alice, "chat", {"alice", "dave", "hi"});
  EXPECT_EQ(Summary(Received(alice)), (std::vector<std::string>{"chat chatone.txt alice>dave",
                                                                "chat chatone.txt alice>dave"}));
  EXPECT_TRUE(Received(bob).empty());
}

TEST_F(ChatHandler, AChatThatCannotBeRelayedFailsTheRequestAndSendsNothing) {
  const struct {
    const char* name;
    Lines chat;
  } cases[] = {
      {"one line", {"alice"}},
      {"an echo header past the limit", {"alice", std::string(17000, 'r'), "hi"}},
      {"a copy to everyone past the limit", {std::string(17000, 'a'), "所有人"}},
  };
  // Binds the overlong name to alice's connection, so the last case passes the sender check and
  // fails on the size of its header. Without this the chat would be dropped silently and nothing
  // thrown.
  server.BindDirectly(alice, std::string(17000, 'a'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(server.Run(alice, "chat", c.chat), Error);
    // Not even the echo may have gone out when the request fails, so a sender never sees a chat
    // confirmed that was not relayed.
    for (RecordingConnection* r : {&alice, &bob, &stranger}) EXPECT_TRUE(Received(*r).empty());
  }
}

// Whether a frame is a name list that lists name.
bool Lists(const RecordedFrame& frame, const std::string& name) {
  // The kind alone is not enough, as the confirmation of a heartbeat is of kind "name" too; the
  // file name tells them apart.
  if (frame.kind != "name" || frame.fileName != "namelist.txt") return false;
  for (const std::string& line : frame.lines()) {
    if (line.substr(0, line.find('|')) == name) return true;
  }
  return false;
}

// On each connection that logged in as name, its "dengluok" comes before the first list
// that lists name.
void ExpectOkBeforeListing(const std::vector<RecordedFrame>& frames, const std::string& name) {
  SCOPED_TRACE(name);
  bool answered = false;
  for (const RecordedFrame& f : frames) {
    // The reply to a login carries the request's lines back, so its first line is the name that
    // logged in.
    if (f.kind == "dengluok" && f.lines().at(0) == name) answered = true;
    if (Lists(f, name)) {
      EXPECT_TRUE(answered) << "listed before its login was answered";
      // Only the first listing matters; lists after it necessarily come later than the answer.
      return;
    }
  }
  // A list that never arrives is a failure as well, so a lost push cannot pass as correct order.
  ADD_FAILURE() << "never listed";
}

// The steps build on each other on one server. After each, the asker requests the list and must
// get exactly the accounts online at that point, in the order of the accounts file with new
// registrations last, and not in the order of login.
TEST(NameListHandler, TheListHoldsTheOnlineAccountsInTableOrderAndGoesToTheAskerAlone) {
  SocketlessServer server;
  // The asker and the other connection take ports 4000 and 4001, which is why bob appears with
  // 4002 and alice, who connects after him, with 4003.
  RecordingConnection& asker = server.Connect("192.0.2.9");
  RecordingConnection& other = server.Connect("192.0.2.8");
  struct Step {
    const char* name;
    std::function<void()> change;
    Lines listed;
  };
  // Set by the second step and used by later ones, so the steps cannot be reordered. Carol
  // registers over bob's connection and shares its address; when that connection ends, both names
  // leave the list.
  RecordingConnection* bobs = nullptr;
  const Step steps[] = {
      {"nobody online", [] {}, {}},
      {"bob logged in",
       [&] {
         bobs = &server.Connect("192.0.2.2");
         server.Run(*bobs, "denglu", {"bob", "hunter2"});
       },
       {"bob|192.0.2.2|4002"}},
      {"alice logged in after bob, listed before him",
       [&] {
         server.Run(server.Connect("192.0.2.1"), "denglu", {"alice", "secret"});
       },
       {"alice|192.0.2.1|4003", "bob|192.0.2.2|4002"}},
      {"carol registered",
       [&] {
         server.Run(*bobs, "zhuce", {"carol", "pw"});
       },
       {"alice|192.0.2.1|4003", "bob|192.0.2.2|4002", "carol|192.0.2.2|4002"}},
      {"bob's connection ended", [&] { server.Leave(*bobs); }, {"alice|192.0.2.1|4003"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Drops the lists pushed by the change itself, so that the frame checked below is the answer
    // to the request.
    Received(asker);
    Received(other);
    server.Run(asker, "name", {"ignored"});
    const auto replies = Received(asker);
    ASSERT_EQ(Summary(replies), std::vector<std::string>{kNameList});
    EXPECT_EQ(replies[0].lines(), step.listed);
    // A newer list may take its place in a queue that has not sent it yet.
    EXPECT_TRUE(replies[0].nameList);
    if (step.listed.empty()) {
      // An empty list is still a frame with a body: the three bytes of the UTF-8 byte order mark
      // and no line.
      EXPECT_EQ(replies[0].content, "\xEF\xBB\xBF");
    }
    EXPECT_TRUE(Received(other).empty());
  }
}

// Runs the same two logins twice, with the list pushed at each change and with pushes gathered
// behind a timer. In both modes a client must see its login answered before a list names it.
TEST(NameListHandler, EveryLoginIsAnsweredBeforeAnyListShowsItPushedAtOnceOrLater) {
  for (const bool coalesced : {false, true}) {
    SCOPED_TRACE(coalesced ? "pushes coalesced" : "pushes at once");
    SocketlessServer server;
    std::vector<std::chrono::milliseconds> scheduled;
    if (coalesced) {
      MutexLock lock(server.state().StateLock);
      // Stands in for the timer: it only notes the delay asked for, and the test itself decides
      // when the push happens.
      server.state().scheduleNameListPush = [&](std::chrono::milliseconds delay) {
        scheduled.push_back(delay);
      };
      // A push "went out" just now, whatever time the hashes below take: every change waits
      // for the timer.
      server.state().lastNameListPush = Clock::now() + 1h;
    }
    RecordingConnection& a = server.Connect("192.0.2.1");
    RecordingConnection& b = server.Connect("192.0.2.2");
    RecordingConnection& watcher = server.Connect("192.0.2.3");
    server.Run(a, "denglu", {"alice", "secret"});
    server.Run(b, "denglu", {"bob", "hunter2"});
    if (coalesced) {
      // One timer for the burst; nothing listed yet.
      EXPECT_EQ(scheduled.size(), 1u);
      // Frames looks without taking anything off, so the login replies are still there for the
      // check of the order below.
      for (auto* c : {&a, &b, &watcher}) {
        for (const RecordedFrame& f : c->Frames()) EXPECT_NE(f.kind, "name");
      }
      // What the timer runs when it fires.
      UnitOfWork unit(server.state());
      PushPendingNameList(server.state());
    }
    const auto toA = Received(a), toB = Received(b), toWatcher = Received(watcher);
    ExpectOkBeforeListing(toA, "alice");
    ExpectOkBeforeListing(toB, "bob");
    ASSERT_FALSE(toWatcher.empty());
    EXPECT_EQ(toWatcher.back().lines(), (Lines{"alice|192.0.2.1|4000", "bob|192.0.2.2|4001"}));
    // Pushed at once, the watcher gets one list for each of the two logins; coalesced, a single
    // list covers both. The last one names both accounts either way.
    EXPECT_EQ(toWatcher.size(), coalesced ? 1u : 2u);
    if (coalesced) {
      // Nothing is left pending: the timer firing again pushes nothing.
      UnitOfWork unit(server.state());
      PushPendingNameList(server.state());
    }
    for (auto* c : {&a, &b, &watcher}) EXPECT_TRUE(Received(*c).empty());
  }
}

// The requester never logs in, and both beats go over the same connection, so an earlier beat must
// not affect the next.
TEST(HeartbeatHandler, TheLinesComeBackWithTheConfirmationAsANameFrameWithoutALogin) {
  struct Case {
    const char* name;
    Lines beat;
    const char* header;
  };
  // The size in the header counts encoded bytes. An empty beat gives 3 for the byte order mark, 27
  // for the nine characters of the confirmation and 2 for its line end, 32 in all. The lines
  // "one", "" and "three" add 5, 2 and 7, which makes 46.
  const Case cases[] = {
      {"empty", {}, "xintiaos.txt|32|server|client|name"},
      {"several lines, an empty one among them",
       {"one", "", "three"},
       "xintiaos.txt|46|server|client|name"},
  };
  SocketlessServer server;
  RecordingConnection& requester = server.Connect();
  RecordingConnection& bystander = server.Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Run(requester, "xintiao", c.beat);
    const auto replies = Received(requester);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].headerLine, c.header);
    // Of kind "name" like a list, yet no list that follows may take its place in the queue.
    EXPECT_FALSE(replies[0].nameList);
    // The confirmation comes after the client's own lines, so it is the only line when the beat
    // was empty.
    Lines expected = c.beat;
    expected.push_back("与服务器连接成功！");
    EXPECT_EQ(replies[0].lines(), expected);
    EXPECT_TRUE(Received(bystander).empty());
  }
}

}  // namespace
}  // namespace framechat
