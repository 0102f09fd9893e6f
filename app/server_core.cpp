#include "app/server_core.h"

#include <algorithm>
#include <fstream>

#include "accounts/accounts_file.h"
#include "app/disk_reserve.h"
#include "app/stored_file.h"
#include "messaging/name_list.h"
#include "requests/dispatcher.h"
#include "transport/errors.h"
#include "transport/event_log.h"
#include "transport/texts.h"

namespace framechat {

namespace {

// Enough for minutes of chat at full speed; later ones are not recorded.
constexpr std::size_t kMaxLockSamples = 1 << 24;

// "p50_ns p99_ns count" of the samples, for a benchmark to read.
void WriteLockStats(const std::filesystem::path& file, std::vector<uint32_t> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples.empty() ? 0u : samples[static_cast<std::size_t>(q * (samples.size() - 1))];
  };
  std::ofstream out(file);
  out << at(0.5) << " " << at(0.99) << " " << samples.size() << "\n";
}

}  // namespace

ServerCore::ServerCore(ServerConfig config, ViewRequests* view, ErrorReporter report)
    : state_(std::move(config), view, std::move(report)) {
  readOptions_.isRequest = &IsRequestFrame;
  readOptions_.maxRequestBytes = limits::kMaxRequestBytes;
  readOptions_.spoolFolder = state_.config.programFolder;
  // Uploads may not use the space the accounts file needs for its next save.
  readOptions_.checkUpload = [this](const FrameHeader& header) {
    CheckDiskReserve(state_.config, header.fileName, static_cast<uint64_t>(header.byteCount));
  };
  readOptions_.stallTimeout = state_.config.frameStall;
  readOptions_.pauseWhileQueued = limits::kReadPauseBytes;
  readOptions_.beforeWaiting = [](SocketConnection& connection) { FlushDeferred(connection); };
}

ServerCore::~ServerCore() { Stop(); }

uint16_t ServerCore::port() const { return state_.Server ? state_.Server->port() : 0; }

void ServerCore::Start(const std::function<void()>& createNoticeTimer) {
  ServerState& s = state_;
  MutexLock lock(s.StateLock);
  ListenerOptions options;
  options.address = s.config.address;
  options.port = s.config.port;
  options.backlog = limits::kListenBacklog;
  options.threadStack = s.config.threadStack;
  options.output = {s.config.maxQueuedBytes, s.config.outputNoProgress};
  // Operator counters: connections turned away at accept.
  options.onRefused = [this](const char* why) {
    state_.counters.Refused(std::string_view(why) == "thread" ? Refusal::kThread
                                                             : Refusal::kDescriptors);
  };
  s.Server = std::make_unique<Listener>(*this, options);
  s.Server->Activate();
  LogEvent(events::Listening(s.config.address, s.Server->port()));
  // Only now is it certain that no other server uses these folders' temporaries.
  RemoveStaleTemporaries(s.config.programFolder);
  if (s.config.workingFolder != s.config.programFolder) {
    RemoveStaleTemporaries(s.config.workingFolder);
  }
  s.Accounts = std::make_unique<AccountTable>();
  s.Connections = std::make_unique<ConnectionRegistry>();
  s.AccountsStore = std::make_unique<AccountsFile>(s.config.workingFolder / texts::kAccountsFile);
  // The operator's start line comes whether the accounts loaded or not.
  auto startLine = [&](std::size_t accounts) {
    LogEvent(events::Started(FRAMECHAT_VERSION, s.config.workingFolder,
                             events::Peer(s.config.address, s.Server->port()), accounts));
  };
  try {
    s.AccountsStore->Load(*s.Accounts);
  } catch (...) {
    startLine(s.Accounts->size());
    throw;
  }
  startLine(s.Accounts->size());
  if (createNoticeTimer) createNoticeTimer();
}

void ServerCore::SaveAtClose() {
  MutexLock lock(state_.StateLock);
  if (state_.Accounts && state_.AccountsStore) {
    state_.AccountsStore->SaveGrouped(*state_.Accounts, lock);
  }
}

void ServerCore::Stop() {
  stopping_ = true;  // the close reason of every connection that ends from here on
  if (state_.Server) {
    const bool wasActive = state_.Server->active();
    if (wasActive) LogEvent(events::ShuttingDown(state_.Server->LiveCount()));
    state_.Server->Deactivate();
    if (wasActive) LogEvent(events::Stopped());
    state_.Server.reset();
  }
  MutexLock lock(state_.StateLock);
  if (!state_.config.lockStatsFile.empty()) {
    WriteLockStats(state_.config.lockStatsFile, state_.chatLockNanos);
  }
  state_.Accounts.reset();
  state_.Connections.reset();
  state_.AccountsStore.reset();
}

void ServerCore::ServerConnect(SocketConnection& connection) {
  state_.counters.connectionsOpened.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(state_.StateLock);
  LogEvent(events::ConnectionOpened(connection));
  if (!state_.Connections) throw Error(ErrorKind::kOther, "server is not started");
  state_.Connections->Append(connection);
  if (state_.View) state_.View->AddConnectionRow({connection.PeerIP(), connection.PeerPortText()});
}

bool ServerCore::ServerExecute(SocketConnection& connection) {
  auto frame = ReadFrame(connection, readOptions_);
  if (!frame) return false;
  ConnectionStats::Add(connection.stats.framesIn, 1);  // operator counters
  try {
    HandleFrame(connection, *frame);
  } catch (...) {
    connection.stats.SetCloseReason(CloseReason::kError);  // operator's close reason
    throw;
  }
  return true;
}

void ServerCore::HandleFrame(SocketConnection& requester, ReceivedFrame& frame) {
  const bool chat = frame.request && frame.header.kind == texts::kKindChat;
  // Frames gathered from earlier chats go out before anything that may take long (an upload
  // put in place, a hash, a throttled login).
  if (!chat) FlushDeferred(requester);
  std::string storedName;  // for the operator's log: the name the upload is stored under
  if (frame.upload) {
    // Nothing reads uploads while the server runs, so they go in place without the lock.
    const auto path = StoredFilePath(state_.config, frame.header.fileName);
    CheckDiskReserve(state_.config, frame.header.fileName, 0);
    frame.upload->Commit(path, TempFile::Durability::kNone);
    storedName = path.filename().string();
    state_.counters.uploads.fetch_add(1, std::memory_order_relaxed);
    state_.counters.uploadBytes.fetch_add(static_cast<uint64_t>(frame.header.byteCount),
                                          std::memory_order_relaxed);
  }
  Request request{requester, frame.fields, {}, {}};
  const RequestKind* kind = FindRequestKind(frame.fields);
  if (frame.request && kind->readsBody) {
    // The request's own bytes decide the result, so they are decoded before the lock.
    request.lines = DecodeExchangeFile(frame.body);
    if (kind->replyBody) request.replyBody = kind->replyBody(request.lines);
  }
  MutexLock lock(state_.StateLock);
  if (frame.upload) {
    // Operator's log: the account it came from is known only under the lock.
    const Account* from = state_.Accounts ? state_.Accounts->BoundTo(requester) : nullptr;
    LogEvent(events::Upload(requester, storedName,
                            static_cast<uint64_t>(frame.header.byteCount), from ? &from->name : nullptr));
  }
  const bool timed = chat && !state_.config.lockStatsFile.empty();
  const auto locked = timed ? Clock::now() : Clock::time_point{};
  try {
    DispatchRequest(state_, request, lock);
  } catch (...) {
    ReleaseAndFlush(state_, lock);
    throw;
  }
  if (timed && state_.chatLockNanos.size() < kMaxLockSamples) {
    state_.chatLockNanos.push_back(static_cast<uint32_t>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - locked).count(),
        UINT32_MAX)));
  }
  FlushList queued = TakeQueued(state_);
  lock.Unlock();
  // While more of this client's chats are already here, their frames are gathered and leave
  // together, one write per receiver instead of one per chat; the reader flushes them before
  // it waits for anything.
  auto& deferred = requester.deferredFlush;
  deferred.insert(deferred.end(), std::make_move_iterator(queued.begin()),
                  std::make_move_iterator(queued.end()));
  const bool gather = chat && !requester.pending.empty() &&
                      ++requester.deferredFrames < limits::kGatheredChats;
  if (!gather) FlushDeferred(requester);
}

void ServerCore::FlushDeferred(SocketConnection& connection) {
  connection.deferredFrames = 0;
  FlushListed(connection.deferredFlush);
}

void ServerCore::ServerDisconnect(SocketConnection& connection) {
  FlushDeferred(connection);
  state_.LoginLimiter.Forget(&connection);
  {
    // Operator's close reason: what the reader or the output decided, else what is left.
    if (stopping_) connection.stats.SetCloseReason(CloseReason::kServerStopping);
    connection.stats.SetCloseReason(CloseReason::kPeerClosed);
    const CloseReason reason = connection.stats.closeReason.load(std::memory_order_relaxed);
    MutexLock lock(state_.StateLock);
    state_.counters.Closed(connection.stats, reason);
    LogEvent(events::ConnectionClosed(connection, CloseReasonText(reason)));
    if (state_.View) {
      state_.View->DeleteConnectionRow({connection.PeerIP(), connection.PeerPortText()});
    }
    if (state_.Connections) {
      state_.Connections->Remove(connection);
      if (state_.Accounts) state_.Accounts->UnbindConnection(connection);
      BroadcastNameList(state_);
    }
    ReleaseAndFlush(state_, lock);
  }
  const std::string dropped = connection.DropReason();
  if (!dropped.empty()) LogEvent(events::DroppedNotReading(connection, connection.DroppedBytes()));
  if (!dropped.empty() && state_.ReportError) {
    state_.ReportError("Closed " + connection.PeerIP() + ":" + connection.PeerPortText() +
                       ", which did not read what it was sent: " + dropped);
  }
}

}  // namespace framechat
