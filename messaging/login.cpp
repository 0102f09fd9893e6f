#include "messaging/login.h"

#include <algorithm>
#include <vector>

#include "accounts/password_hash.h"
#include "messaging/name_list.h"
#include "transport/errors.h"
#include "transport/event_log.h"
#include "transport/texts.h"

namespace framechat {

namespace {

struct Candidate {
  Account* account;
  std::string storedPwd;  // copied under the lock, verified without it
};

std::vector<Candidate> CandidatesFrom(ServerState& state, std::size_t from,
                                      const std::string& name) REQUIRES(state.StateLock) {
  std::vector<Candidate> found;
  const auto& named = state.Accounts->AllNamed(name);
  for (std::size_t i = from; i < named.size(); ++i) found.push_back({named[i], named[i]->pwd});
  return found;
}

// The server's answer to a login or registration: the request's own lines carried back.
void Answer(ServerState& state, Request& request, const char* fileName, const char* kind)
    REQUIRES(state.StateLock) {
  Reply(state, request.requester, fileName, request.replyBody, kind, texts::kServer,
        texts::kClient);
}

}  // namespace

bool IsAcceptableName(const std::string& name) {
  if (name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// FindAccount, HandleLogin and HandleRegistration release and take again the lock handed in by reference, which
// the analysis cannot follow; their declarations still make every caller hold StateLock.
Account* FindAccount(ServerState& state, const std::string& name, const std::string& password,
                     MutexLock& lock, bool* upgraded) NO_THREAD_SAFETY_ANALYSIS {
  // Verifying is slow, so it runs without the lock. A registration whose save fails takes its
  // record back meanwhile, so a record found is used only once it is known to be still there.
  Account* found = nullptr;
  bool hashVerified = false;
  std::string upgradedFrom, upgradedHash, foundStored;
  std::vector<Candidate> candidates = CandidatesFrom(state, 0, name);
  std::size_t scanned = state.Accounts->AllNamed(name).size();
  while (!found && !candidates.empty()) {
    lock.Unlock();
    for (const Candidate& c : candidates) {
      hashVerified = hashVerified || IsPasswordHash(c.storedPwd);
      if (VerifyPassword(c.storedPwd, password)) {
        found = c.account;
        foundStored = c.storedPwd;
        if (!IsPasswordHash(c.storedPwd)) {
          // A legacy plain password is replaced by its hash on its first good login.
          upgradedFrom = c.storedPwd;
          upgradedHash = HashPassword(password);
        }
        break;
      }
    }
    lock.Lock();
    if (found) {
      const auto& named = state.Accounts->AllNamed(name);
      if (std::find(named.begin(), named.end(), found) == named.end()) found = nullptr;
      // The password may have changed meanwhile (framechatctl passwd, or another login's
      // upgrade of a plain one): what was verified is then checked again against what the
      // account holds now.
      if (found && found->pwd != foundStored) {
        candidates = {{found, found->pwd}};
        found = nullptr;
        upgradedFrom.clear();
        upgradedHash.clear();
        continue;
      }
    }
    if (!found) {
      candidates = CandidatesFrom(state, scanned, name);
      scanned = std::max(scanned, state.Accounts->AllNamed(name).size());
    }
  }
  if (!found && !hashVerified) {
    // An unknown name, or only legacy passwords: one hash is verified all the same, so that the
    // time of a refusal does not tell which names exist.
    lock.Unlock();
    (void)VerifyPassword(DummyPasswordHash(), password);
    lock.Lock();
  }
  if (found && !upgradedHash.empty() && found->pwd == upgradedFrom) {
    found->pwd = upgradedHash;
    if (upgraded) *upgraded = true;
  }
  return found;
}

void HandleLogin(ServerState& state, Request& request, MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  const std::string name = LineAt(request.lines, 0);
  const std::string password = LineAt(request.lines, 1);
  Connection& requester = request.requester;

  // A guesser waits on its own thread, with the lock released: nobody else is delayed.
  WaitForLoginTurn(state.LoginLimiter.Admit(&requester, requester.PeerIP()), requester, lock);
  bool upgraded = false;
  Account* found = FindAccount(state, name, password, lock, &upgraded);
  LogEvent(events::Login(requester, name, found != nullptr));
  if (!found) {
    state.LoginLimiter.Failed(&requester, requester.PeerIP());
    state.counters.Refused(Refusal::kLogin);
    Answer(state, request, texts::kLoginNoFile, texts::kKindLoginNo);
    return;
  }
  state.LoginLimiter.Succeeded(&requester);
  found->ip = requester.PeerIP();
  found->port = requester.PeerPortText();
  if (found->boundTo && found->boundTo != &requester) {
    LogEvent(events::LoginTakeover(requester, found->name, *found->boundTo));
  }
  state.Accounts->Bind(*found, requester);
  if (state.View) {
    state.View->UpdateLoginRow({requester.PeerIP(), requester.PeerPortText(), found->index,
                                found->name, found->ip, found->port});
  }
  Answer(state, request, texts::kLoginOkFile, texts::kKindLoginOk);
  BroadcastNameList(state);
  if (upgraded) {
    // The plain password must leave the disk now, not at the next registration or close.
    try {
      state.AccountsStore->SaveGrouped(*state.Accounts, lock);
    } catch (const Error&) {
      // The login stands; the hash stays in the table and goes out with the next save.
    }
  }
}

void HandleRegistration(ServerState& state, Request& request,
                        MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  const std::string name = LineAt(request.lines, 0);
  Connection& requester = request.requester;
  if (!IsAcceptableName(name) || state.Accounts->FirstNamed(name)) {
    LogEvent(events::Registration(requester, name, false));
    state.counters.Refused(Refusal::kRegistration);
    Answer(state, request, texts::kRegisterNoFile, texts::kKindRegisterNo);
    return;
  }
  // A request without a password line fails here, before anything is appended.
  const std::string password = LineAt(request.lines, 1);

  lock.Unlock();
  std::string hash = HashPassword(password);
  lock.Lock();

  // Someone may have registered the same name while the lock was released.
  if (state.Accounts->FirstNamed(name)) {
    LogEvent(events::Registration(requester, name, false));
    state.counters.Refused(Refusal::kRegistration);
    Answer(state, request, texts::kRegisterNoFile, texts::kKindRegisterNo);
    return;
  }
  Account record;
  record.index = static_cast<int32_t>(state.Accounts->size() + 1);
  record.name = name;
  record.pwd = std::move(hash);
  record.ip = requester.PeerIP();
  record.port = requester.PeerPortText();
  Account& added = state.Accounts->Append(std::move(record));
  state.Accounts->Bind(added, requester);
  try {
    // "zhuceok" promises the account is on disk.
    state.AccountsStore->SaveGrouped(*state.Accounts, lock);
  } catch (const std::exception& e) {
    state.Accounts->Remove(added);
    LogEvent(events::Registration(requester, name, false));
    state.counters.Refused(Refusal::kRegistration);
    if (state.ReportError) state.ReportError(e.what());
    Answer(state, request, texts::kRegisterNoFile, texts::kKindRegisterNo);
    return;
  }
  LogEvent(events::Registration(requester, name, true));
  Answer(state, request, texts::kRegisterOkFile, texts::kKindRegisterOk);
}

}  // namespace framechat
