#include "messaging/login.h"

#include <algorithm>
#include <vector>

#include "accounts/account_name.h"
#include "accounts/limits.h"
#include "accounts/password_hash.h"
#include "base/errors.h"
#include "messaging/log_events.h"
#include "messaging/name_list.h"
#include "transport/texts.h"

namespace framechat {

namespace {

struct Candidate {
  uint64_t serial;        // the record's identity: its address may be a new record's by then
  std::string storedPwd;  // copied under the lock, verified without it
};

std::vector<Candidate> CandidatesFrom(ServerState& state, std::size_t from,
                                      const std::string& name) REQUIRES(state.StateLock) {
  std::vector<Candidate> found;
  const auto& named = state.Accounts->AllNamed(name);
  for (std::size_t i = from; i < named.size(); ++i) {
    found.push_back({named[i]->serial, named[i]->pwd});
  }
  return found;
}

// The server's answer to a login or registration: the request's own lines carried back.
void Answer(ServerState& state, Request& request, const char* fileName, const char* kind)
    REQUIRES(state.StateLock) {
  Reply(state, request.requester,
        {.fileName = fileName, .from = texts::kServer, .to = texts::kClient, .kind = kind},
        request.replyBody);
}

// Whether connection already speaks for as many accounts as it may, none of them named name.
bool BindingsFull(ServerState& state, const Connection& connection, const std::string& name)
    REQUIRES(state.StateLock) {
  if (state.Accounts->BoundCount(connection) < limits::kMaxBoundAccountsPerConnection) return false;
  for (const Account* account : state.Accounts->AllNamed(name)) {
    if (account->boundTo == &connection) return false;
  }
  return true;
}

// A name is taken when one that looks like it is: the skeletons of all names are kept.
bool NameOrLookAlikeTaken(ServerState& state, const CheckedName& checked)
    REQUIRES(state.StateLock) {
  return state.Accounts->FirstNamed(checked.nfc) || state.Accounts->SkeletonTaken(checked.skeleton);
}

void RefuseRegistration(ServerState& state, Request& request, const std::string& given)
    REQUIRES(state.StateLock) {
  LogEvent(events::Registration(request.requester, given, false));
  state.counters.Refused(Refusal::kRegistration);
  Answer(state, request, texts::kRegisterNoFile, texts::kKindRegisterNo);
}

}  // namespace

Clock::time_point LoginTurn(ServerState& state, Request& request) {
  // The attempt counts from now on, whatever comes of the wait.
  return state.LoginLimiter.Admit(&request.requester, request.requester.PeerIP(),
                                  LineAt(request.lines, 0));
}

Account* FindAccount(ServerState& state, const std::string& name, const std::string& password,
                     bool* upgraded, const std::string& address) {
  const HashTurn turn{address, name};
  HashObserver* const observer = state.config.hashObserver;
  // Verifying is slow, so it runs without the lock. A registration whose save fails takes its
  // record back meanwhile, and a new record may then take its memory, so the record verified is
  // found again by its serial, never by its address.
  Account* found = nullptr;
  uint64_t foundSerial = 0;
  bool hashVerified = false;
  std::string upgradedFrom, upgradedHash, foundStored;
  std::vector<Candidate> candidates = CandidatesFrom(state, 0, name);
  std::size_t scanned = state.Accounts->AllNamed(name).size();
  while (!found && !candidates.empty()) {
    {
      MutexUnlock unlocked(state.StateLock);
      for (const Candidate& c : candidates) {
        hashVerified = hashVerified || IsPasswordHash(c.storedPwd);
        if (VerifyPassword(c.storedPwd, password, turn, observer)) {
          foundSerial = c.serial;
          foundStored = c.storedPwd;
          if (!IsPasswordHash(c.storedPwd)) {
            // A legacy plain password is replaced by its hash on its first good login.
            upgradedFrom = c.storedPwd;
            upgradedHash = HashPassword(password, turn, observer);
          }
          break;
        }
      }
    }
    if (foundSerial != 0) found = state.Accounts->Find(name, foundSerial);
    // The password may have changed meanwhile (framechatctl passwd, or another login's upgrade
    // of a plain one): what was verified is then checked again against what the account holds
    // now.
    if (found && found->pwd != foundStored) {
      candidates = {{found->serial, found->pwd}};
      found = nullptr;
      foundSerial = 0;
      upgradedFrom.clear();
      upgradedHash.clear();
      continue;
    }
    if (!found) {
      foundSerial = 0;
      candidates = CandidatesFrom(state, scanned, name);
      scanned = std::max(scanned, state.Accounts->AllNamed(name).size());
    }
  }
  if (!found && !hashVerified) {
    // An unknown name, or only legacy passwords: one hash is verified all the same, so that the
    // time of a refusal does not tell which names exist.
    MutexUnlock unlocked(state.StateLock);
    (void)VerifyPassword(DummyPasswordHash(), password, turn, observer);
  }
  if (found && !upgradedHash.empty() && found->pwd == upgradedFrom) {
    found->pwd = upgradedHash;
    if (upgraded) *upgraded = true;
  }
  return found;
}

void HandleLogin(ServerState& state, Request& request) {
  const std::string name = LineAt(request.lines, 0);
  const std::string password = LineAt(request.lines, 1);
  Connection& requester = request.requester;
  const std::string& address = requester.PeerIP();

  // Refused before any hash: one connection may not make everyone's name list grow.
  if (BindingsFull(state, requester, name)) {
    LogEvent(events::Login(requester, name, false));
    Answer(state, request, texts::kLoginNoFile, texts::kKindLoginNo);
    return;
  }
  // The request waited for its turn (LoginTurn) before it came here, on a timer: nobody else
  // was delayed. Closing (hung up, or the server stops): nobody is left to answer, so nothing is hashed.
  if (requester.IsClosing()) return;
  bool upgraded = false;
  Account* found = FindAccount(state, name, password, &upgraded, address);
  if (found && found->boundTo != &requester &&
      state.Accounts->BoundCount(requester) >= limits::kMaxBoundAccountsPerConnection) {
    // An old file may hold the name twice; the one that matched is not the one bound here.
    found = nullptr;
  }
  LogEvent(events::Login(requester, name, found != nullptr));
  if (!found) {
    state.counters.Refused(Refusal::kLogin);
    Answer(state, request, texts::kLoginNoFile, texts::kKindLoginNo);
    return;
  }
  state.LoginLimiter.Succeeded(&requester, address, name);
  found->ip = requester.PeerIP();
  found->port = requester.PeerPortText();
  if (found->boundTo && found->boundTo != &requester) {
    LogEvent(events::LoginTakeover(requester, found->name, *found->boundTo));
  }
  state.Accounts->Bind(*found, requester);
  requester.stats.loggedIn.store(true, std::memory_order_relaxed);
  if (state.View) {
    state.View->UpdateLoginRow({requester.PeerIP(), requester.PeerPortText(), found->index,
                                found->name, found->ip, found->port});
  }
  Answer(state, request, texts::kLoginOkFile, texts::kKindLoginOk);
  BroadcastNameList(state);
  if (upgraded) {
    // The plain password must leave the disk now, not at the next registration or close.
    try {
      state.AccountsStore->SaveGrouped(*state.Accounts, state.StateLock);
    } catch (const Error&) {
      // The login stands; the hash stays in the table and goes out with the next save.
    }
  }
}

void HandleRegistration(ServerState& state, Request& request) {
  const std::string given = LineAt(request.lines, 0);
  Connection& requester = request.requester;
  const CheckedName checked = CheckNewAccountName(given);
  const std::string& name = checked.nfc;
  if (checked.verdict != NameVerdict::kAccepted || NameOrLookAlikeTaken(state, checked) ||
      state.Accounts->BoundCount(requester) >= limits::kMaxBoundAccountsPerConnection) {
    RefuseRegistration(state, request, given);
    return;
  }
  // A request without a password line fails here, before anything is appended.
  const std::string password = LineAt(request.lines, 1);
  // Counted before the hash, so registrations sent at once count at once.
  if (!state.RegistrationLimits.TryTake(requester.PeerIP())) {
    RefuseRegistration(state, request, given);
    return;
  }

  std::string hash;
  {
    MutexUnlock unlocked(state.StateLock);
    hash = HashPassword(password, {requester.PeerIP(), name}, state.config.hashObserver);
  }

  // Someone may have registered the same name, or one like it, while the lock was released.
  if (NameOrLookAlikeTaken(state, checked)) {
    RefuseRegistration(state, request, given);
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
  requester.stats.loggedIn.store(true, std::memory_order_relaxed);
  try {
    // "zhuceok" promises the account is on disk.
    state.AccountsStore->SaveGrouped(*state.Accounts, state.StateLock);
  } catch (const std::exception& e) {
    state.Accounts->Remove(added);
    LogEvent(events::Registration(requester, given, false));
    if (state.ReportError) state.ReportError(e.what());
    Answer(state, request, texts::kRegisterNoFile, texts::kKindRegisterNo);
    return;
  }
  LogEvent(events::Registration(requester, name, true));
  Answer(state, request, texts::kRegisterOkFile, texts::kKindRegisterOk);
}

}  // namespace framechat
