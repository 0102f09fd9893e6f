#include "app/server_core.h"

#include "accounts/accounts_file.h"
#include "accounts/login.h"
#include "messaging/name_list.h"
#include "requests/dispatcher.h"
#include "transport/event_log.h"
#include "transport/receive_frame.h"
#include "transport/texts.h"

namespace framechat {

ServerCore::ServerCore(ServerConfig config, ViewRequests* view) : state_(std::move(config)) {
  state_.View = view;
}

ServerCore::~ServerCore() { Stop(); }

uint16_t ServerCore::port() const { return state_.Server ? state_.Server->port() : 0; }

void ServerCore::Start(const std::function<void()>& createNoticeTimer) {
  ServerState& s = state_;
  StateGuard lock(s.StateLock);
  ListenerOptions options;
  options.address = s.config.address;
  options.port = s.config.port;
  options.backlog = limits::kListenBacklog;
  options.threadStack = s.config.threadStack;
  s.Server = std::make_unique<Listener>(*this, options);
  s.Server->Activate();
  LogEvent(events::Listening(s.config.address, s.Server->port()));
  // Only now is it certain that no other server uses these folders' temporaries.
  RemoveStaleTemporaries(s.config.programFolder);
  if (s.config.workingFolder != s.config.programFolder) {
    RemoveStaleTemporaries(s.config.workingFolder);
  }
  s.AccountLines = std::make_unique<Lines>();
  s.Accounts = std::make_unique<AccountTable>();
  s.Connections = std::make_unique<ConnectionRegistry>();
  s.AccountsStore = std::make_unique<AccountsFile>(s.WorkFile(texts::kAccountsFile));
  s.AccountsStore->Load(*s.Accounts, s.CurrentAccount);
  if (createNoticeTimer) createNoticeTimer();
}

void ServerCore::SaveAtClose() {
  StateGuard lock(state_.StateLock);
  if (state_.Accounts && state_.AccountsStore) SaveAccounts(state_, lock);
}

void ServerCore::Stop() {
  if (state_.Server) {
    const bool wasActive = state_.Server->active();
    if (wasActive) LogEvent(events::ShuttingDown(state_.Server->LiveCount()));
    state_.Server->Deactivate();
    if (wasActive) LogEvent(events::Stopped());
    state_.Server.reset();
  }
  state_.Accounts.reset();
  state_.Connections.reset();
  state_.AccountLines.reset();
  state_.AccountsStore.reset();
}

void ServerCore::ServerConnect(SocketConnection& connection) {
  StateGuard lock(state_.StateLock);
  LogEvent(events::ConnectionOpened(connection));
  if (!state_.Connections) throw Error(ErrorKind::kOther, "server is not started");
  state_.Connections->Append(connection);
  if (state_.View) state_.View->AddConnectionRow({connection.PeerIP(), connection.PeerPortText()});
}

bool ServerCore::ServerExecute(SocketConnection& connection) {
  auto frame = ReceiveFrame(state_, connection);
  if (!frame) return false;
  DispatchRequest(state_, connection, frame->fields, frame->lock);
  return true;
}

void ServerCore::ServerDisconnect(SocketConnection& connection) {
  StateGuard lock(state_.StateLock);
  LogEvent(events::ConnectionClosed(connection));
  if (state_.View) {
    state_.View->DeleteConnectionRow({connection.PeerIP(), connection.PeerPortText()});
  }
  if (!state_.Connections) return;
  state_.Connections->RemoveConnection(connection.PeerIP(), connection.PeerPortText(),
                                       &state_.CurrentConnection);
  BroadcastNameList(state_, nullptr);
}

}  // namespace framechat
