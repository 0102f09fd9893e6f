#include "app/server_core.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>

#include "accounts/accounts_file.h"
#include "accounts/log_events.h"
#include "app/limits.h"
#include "app/log_events.h"
#include "base/errors.h"
#include "base/host_and_port.h"
#include "messaging/name_list.h"
#include "requests/dispatcher.h"
#include "transport/log_events.h"
#include "transport/texts.h"

namespace framechat {

namespace {

// Writes what this network thread gathered so far.
void WriteLoopOutbox() {
  if (Outbox* outbox = LoopOutbox()) outbox->Flush();
  LoopOutboxUnits() = 0;
}

}  // namespace

// Without --max-client-memory: a share of the machine's memory.
static std::size_t DefaultClientMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(size) /
         limits::kClientMemoryDivisor;
}

// A login or registration on its way through the slow-work threads: the frame and what was
// decoded from it, alive until it is answered.
struct ServerCore::SlowRequest {
  SlowRequest(SocketConnection& c, const RequestKind* k, ReceivedFrame f)
      : connection(std::static_pointer_cast<SocketConnection>(c.shared_from_this())),
        kind(k),
        frame(std::move(f)),
        request{*connection, frame.fields, {}, {}, nullptr} {}
  std::shared_ptr<SocketConnection> connection;
  const RequestKind* kind;
  ReceivedFrame frame;
  Request request;
};

ServerCore::ServerCore(ServerConfig config, ViewRequests* view, ErrorReporter report)
    : state_(std::move(config), view, std::move(report)) {
  ConnectionOptions& c = listenerOptions_.connection;
  c.maxQueuedBytes = state_.config.maxQueuedBytes;
  c.noProgress = state_.config.outputNoProgress;
  c.frameStall = state_.config.frameStall;
  c.readPauseBytes = limits::kReadPauseBytes;
  c.minFrameRate = state_.config.minFrameRate;
  c.minRateGrace = state_.config.minFrameRateGrace;
  c.floodRate = state_.config.floodRate;
  c.floodBurst = state_.config.floodBurst;
  budget_ = std::make_unique<ClientMemoryBudget>(
      state_.config.maxClientMemory.value_or(DefaultClientMemory()));
  c.budget = budget_.get();
  listenerOptions_.maxPerAddress = state_.config.maxPerAddress;
  listenerOptions_.refusedPerAddress = [this](const std::string& peer) {
    state_.counters.Refused(Refusal::kPerAddress);  // operator counters
    LogEvent(events::RefusedPerAddress(peer, state_.config.maxPerAddress));
  };
  c.frames.isRequest = &IsRequestFrame;
  c.frames.maxRequestBytes = limits::kMaxRequestBytes;
  c.frames.spoolFolder = state_.config.programFolder;
  c.frames.checkUpload = [this](const FrameHeader& header) { return uploads_.Admit(header); };
  listenerOptions_.refused = [this](const std::string& peer) {
    state_.counters.Refused(Refusal::kDescriptors);  // operator counters
    LogEvent(events::RefusedNoDescriptors(peer));
  };
}

ServerCore::~ServerCore() { Stop(); }

uint16_t ServerCore::port() const { return state_.Server ? state_.Server->port() : 0; }

uint16_t ServerCore::tlsPort() const { return state_.TlsServer ? state_.TlsServer->port() : 0; }

void ServerCore::Start(const std::function<void()>& createNoticeTimer) {
  ServerState& s = state_;
  MutexLock lock(s.StateLock);
  // One server per folder, settled before anything is bound.
  folderLocks_.emplace_back(s.config.workingFolder);
  std::error_code ec;
  if (!std::filesystem::equivalent(s.config.workingFolder, s.config.programFolder, ec)) {
    folderLocks_.emplace_back(s.config.programFolder);
  }
  const uint64_t descriptors = RaiseDescriptorLimit();
  LogEvent(events::DescriptorLimit(descriptors));
  // Each network thread's loop holds a few descriptors of its own: under a tiny limit, fewer
  // threads leave more of them for clients.
  unsigned threads = s.config.threads;
  if (threads == 0) {
    threads = static_cast<unsigned>(std::clamp<uint64_t>(descriptors / limits::kDescriptorsPerThread,
                                                         1, UsableCores()));
  }
  s.Network = std::make_unique<IoPool>(threads);
  s.Network->Start();
  slow_ = std::make_unique<asio::thread_pool>(
      std::max(1u, std::min(limits::kSlowWorkThreads, UsableCores())));
  nameListStrand_ = std::make_unique<asio::strand<asio::io_context::executor_type>>(
      asio::make_strand(s.Network->context()));
  nameListTimer_ = std::make_unique<asio::steady_timer>(*nameListStrand_);
  s.scheduleNameListPush = [this](std::chrono::milliseconds delay) {
    ScheduleNameListPush(delay);
  };
  ListenerOptions options = listenerOptions_;
  options.address = s.config.address;
  options.port = s.config.port;
  options.backlog = limits::kListenBacklog;
  s.Server = std::make_unique<Listener>(*s.Network, *this, options);
  s.Server->Activate();
  LogEvent(events::Listening(s.config.address, s.Server->port()));
  if (s.config.tls) {
    // The same frames and rules, inside TLS. A session's writes happen on its strand, and the
    // library writes to the socket itself: a peer gone must not raise SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ListenerOptions tls = options;
    tls.port = s.config.tlsPort;
    tls.connection.tls = s.config.tls.get();
    tls.connection.handshakeTimeout = s.config.tlsHandshakeTimeout;
    tls.connection.handshakeFailed = [](const std::string& peer, const std::string& why) {
      LogEvent(events::TlsHandshakeFailed(peer, why));
    };
    s.TlsServer = std::make_unique<Listener>(*s.Network, *this, tls);
    s.TlsServer->SetTlsContext(s.config.tls);
    s.TlsServer->Activate();
    LogEvent(events::ListeningTls(s.config.address, s.TlsServer->port()));
  }
  // Only now is it certain that no other server uses these folders' temporaries.
  RemoveStaleTemporaries(s.config.programFolder);
  if (s.config.workingFolder != s.config.programFolder) {
    RemoveStaleTemporaries(s.config.workingFolder);
  }
  s.Accounts = std::make_unique<AccountTable>();
  s.Connections = std::make_unique<ConnectionRegistry>();
  s.AccountsStore = std::make_unique<AccountsFile>(s.config.workingFolder / texts::kAccountsFile);
  std::string loadNote;
  try {
    loadNote = s.AccountsStore->Load(*s.Accounts);
  } catch (const Error& e) {
    LogEvent(events::Started(FRAMECHAT_VERSION, s.config.workingFolder,
                             HostAndPort(s.config.address, s.Server->port()), s.Accounts->size()));
    LogEvent(events::AccountsNotLoaded(e.what()));
    throw;
  }
  // The operator's start line, then what did not load.
  LogEvent(events::Started(FRAMECHAT_VERSION, s.config.workingFolder,
                           HostAndPort(s.config.address, s.Server->port()), s.Accounts->size()));
  // Lines that made no account end nothing: the operator is told, and the server goes on.
  if (!loadNote.empty()) {
    LogEvent(events::AccountsNotLoaded(loadNote));
    if (s.ReportError) s.ReportError(loadNote);
  }
  if (createNoticeTimer) createNoticeTimer();
}

void ServerCore::SaveAtClose() {
  MutexLock lock(state_.StateLock);
  if (state_.Accounts && state_.AccountsStore) {
    state_.AccountsStore->SaveGrouped(*state_.Accounts, state_.StateLock);
  }
}

void ServerCore::Stop() {
  stopping_ = true;  // the close reason of every connection that ends from here on
  if (state_.Server) {
    const bool wasActive = state_.Server->active();
    const std::size_t live =
        state_.Server->LiveCount() + (state_.TlsServer ? state_.TlsServer->LiveCount() : 0);
    if (wasActive) {
      LogEvent(events::ShuttingDown(live));
      LogEvent(events::ClientMemoryPeak(budget_->peak(), budget_->limit()));
    }
    if (state_.TlsServer) state_.TlsServer->Deactivate();
    state_.Server->Deactivate();
    if (wasActive) LogEvent(events::Stopped());
  }
  // Every connection has ended, so no slow work is left but what it already runs.
  if (slow_) slow_->join();
  if (nameListStrand_) {
    asio::post(*nameListStrand_, [this] { nameListTimer_->cancel(); });
  }
  if (state_.Network) state_.Network->Stop();
  state_.TlsServer.reset();
  state_.Server.reset();
  nameListTimer_.reset();
  nameListStrand_.reset();
  slow_.reset();
  state_.Network.reset();
  MutexLock lock(state_.StateLock);
  state_.scheduleNameListPush = nullptr;
  state_.Accounts.reset();
  state_.Connections.reset();
  state_.AccountsStore.reset();
  folderLocks_.clear();
}

void ServerCore::ScheduleNameListPush(std::chrono::milliseconds delay) {
  asio::post(*nameListStrand_, [this, delay] {
    nameListTimer_->expires_after(delay);
    nameListTimer_->async_wait([this](const std::error_code& error) {
      if (error) return;
      UnitOfWork unit(state_);
      PushPendingNameList(state_);
    });
  });
}

void ServerCore::ServerConnect(SocketConnection& connection) {
  state_.counters.connectionsOpened.fetch_add(1, std::memory_order_relaxed);
  UnitOfWork unit(state_, LoopOutbox());
  LogEvent(events::ConnectionOpened(connection));
  if (!state_.Connections) throw Error(ErrorKind::kNotStarted, "server is not started");
  state_.Connections->Append(connection);
  if (state_.View) state_.View->AddConnectionRow({connection.PeerIP(), connection.PeerPortText()});
}

FrameOutcome ServerCore::ServerExecute(SocketConnection& requester, ReceivedFrame& frame) {
  ConnectionStats::Add(requester.stats.framesIn, 1);  // operator counters
  const bool chat = frame.request && frame.header.kind == texts::kKindChat;
  // Frames gathered from earlier chats go out before anything that may take long (an upload
  // put in place, a hash, a throttled login).
  if (!chat) WriteLoopOutbox();
  std::string storedName;  // for the operator's log: the name the upload is stored under
  if (frame.upload) storedName = uploads_.Store(frame);
  const RequestKind* kind = FindRequestKind(frame.fields);
  if (frame.request && kind->slow) {
    auto job = std::make_shared<SlowRequest>(requester, kind, std::move(frame));
    Request& request = job->request;
    PrepareRequest(kind, request, job->frame.body);
    // A throttled login waits for its turn on a timer; no thread waits with it.
    const auto turn = kind->turn ? kind->turn(state_, request) : Clock::now();
    requester.RunAt(turn, [this, job] { RunSlow(job); });
    return FrameOutcome::kLater;
  }
  Request request{requester, frame.fields, {}, {}, nullptr};
  if (frame.request) PrepareRequest(kind, request, frame.body);
  {
    UnitOfWork unit(state_, LoopOutbox());
    if (frame.upload) LogStoredUpload(state_, requester, frame, storedName);
    ChatLockObserver* const timing = chat ? state_.config.chatLockObserver : nullptr;
    const auto locked = timing ? Clock::now() : Clock::time_point{};
    DispatchRequest(state_, kind, request);
    if (timing) timing->ChatLockHeld(Clock::now() - locked);
  }
  // Chats that arrived together are gathered and leave together, one write per receiver
  // instead of one per chat, once the network thread has handled what was ready.
  if (!chat || ++LoopOutboxUnits() >= limits::kGatheredChats) WriteLoopOutbox();
  return FrameOutcome::kDone;
}

void ServerCore::RunSlow(std::shared_ptr<SlowRequest> job) {
  if (job->connection->IsClosing()) {
    // Nobody is there for the answer: nothing is verified or saved for it.
    job->connection->Resume();
    return;
  }
  asio::post(*slow_, [this, job] {
    // The one catch site of slow work: a failure ends that connection only.
    try {
      UnitOfWork unit(state_);
      DispatchRequest(state_, job->kind, job->request);
    } catch (...) {
      job->connection->MarkClosing();
    }
    job->connection->Resume();
  });
}

void ServerCore::ServerDisconnect(SocketConnection& connection) {
  state_.LoginLimiter.Forget(&connection);
  {
    // Operator's close reason: what the reader or the output decided, else what is left.
    if (stopping_) connection.stats.SetCloseReason(CloseReason::kServerStopping);
    connection.stats.SetCloseReason(CloseReason::kPeerClosed);
    const CloseReason reason = connection.stats.closeReason.load(std::memory_order_relaxed);
    UnitOfWork unit(state_);
    state_.counters.Closed(connection.stats, reason);
    LogEvent(events::ConnectionClosed(connection, CloseReasonText(reason)));
    if (state_.View) {
      state_.View->DeleteConnectionRow({connection.PeerIP(), connection.PeerPortText()});
    }
    if (state_.Connections) {
      state_.Connections->Remove(connection);
      // A connection that spoke for no account changes nobody's list: nothing is pushed.
      if (state_.Accounts && state_.Accounts->UnbindConnection(connection)) {
        BroadcastNameList(state_);
      }
    }
  }
  const std::string dropped = connection.DropReason();
  if (!dropped.empty()) LogEvent(events::DroppedNotReading(connection, connection.DroppedBytes()));
  if (!dropped.empty() && state_.ReportError) {
    state_.ReportError("Closed " + connection.PeerIP() + ":" + connection.PeerPortText() +
                       ", which did not read what it was sent: " + dropped);
  }
}

}  // namespace framechat
