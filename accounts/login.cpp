#include "accounts/login.h"

#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/password_hash.h"
#include "messaging/name_list.h"
#include "transport/event_log.h"
#include "transport/texts.h"

namespace framechat {

namespace {

struct Candidate {
  Account* account;
  std::string storedPwd;  // copied under the lock, verified without it
};

// Accounts from index `from` on whose name equals name, in table order.
std::vector<Candidate> CandidatesFrom(ServerState& state, std::size_t from,
                                      const std::string& name) {
  std::vector<Candidate> found;
  for (std::size_t i = from; i < state.Accounts->size(); ++i) {
    Account& account = state.Accounts->at(i);
    state.CurrentAccount = &account;
    if (account.name == name) found.push_back({&account, account.pwd});
  }
  return found;
}

void Reply(ServerState& state, Connection& requester, const Lines& lines, const char* file,
           const char* kind) {
  WriteExchangeFile(state.WorkFile(file), lines);
  SendExchangeFile(requester, state.WorkFile(file), texts::kServer, texts::kClient, kind,
                   state.SendOptionsFor(false));
}

}  // namespace

Account* NameTaken(ServerState& state, const std::string& name) {
  for (std::size_t i = 0; i < state.Accounts->size(); ++i) {
    Account& account = state.Accounts->at(i);
    state.CurrentAccount = &account;
    if (account.name == name) return &account;
  }
  return nullptr;
}

Account* FindAccount(ServerState& state, const std::string& name, const std::string& password,
                     StateGuard& lock) {
  // Verifying is slow, so it runs without the lock; records are never removed, so the pointers
  // stay valid, and accounts registered meanwhile are looked at once the lock is back.
  Account* found = nullptr;
  std::string upgradedFrom, upgradedHash;
  std::vector<Candidate> candidates = CandidatesFrom(state, 0, name);
  std::size_t scanned = state.Accounts->size();
  while (!found && !candidates.empty()) {
    lock.unlock();
    for (const Candidate& c : candidates) {
      if (VerifyPassword(c.storedPwd, password)) {
        found = c.account;
        if (!IsPasswordHash(c.storedPwd)) {
          // A legacy plain password is replaced by its hash on its first good login.
          upgradedFrom = c.storedPwd;
          upgradedHash = HashPassword(password);
        }
        break;
      }
    }
    lock.lock();
    if (!found) {
      candidates = CandidatesFrom(state, scanned, name);
      scanned = state.Accounts->size();
    }
  }
  if (found && !upgradedHash.empty() && found->pwd == upgradedFrom) found->pwd = upgradedHash;
  state.CurrentAccount = found;
  return found;
}

bool CheckCredentials(ServerState& state, const std::string& name, const std::string& password,
                      StateGuard& lock) {
  return FindAccount(state, name, password, lock) != nullptr;
}

Account& AddAccount(ServerState& state, const Connection& requester, const Lines& request,
                    std::string passwordHash) {
  Account record;
  record.index = static_cast<int32_t>(state.Accounts->size() + 1);
  record.name = LineAt(request, 0);
  record.pwd = std::move(passwordHash);
  record.ip = requester.PeerIP();
  record.port = requester.PeerPortText();
  Account& added = state.Accounts->Append(std::move(record));
  state.CurrentAccount = &added;
  return added;
}

void SaveAccounts(ServerState& state, StateGuard& lock) {
  // Group commit: the change that asked for this save must reach the disk, but whoever gets to
  // write next takes a fresh copy of the table, so one write serves every change made before
  // it. Registrations that pile up behind a slow flush cost one more write, not one each.
  const uint64_t wanted = ++state.saveGeneration;
  struct Relock {
    StateGuard& lock;
    ~Relock() {
      if (!lock.owns_lock()) lock.lock();
    }
  } relock{lock};
  lock.unlock();
  std::lock_guard<std::mutex> saving(state.SaveLock);
  if (state.savedGeneration >= wanted) return;
  lock.lock();
  const Lines lines = state.AccountsStore->Snapshot(*state.Accounts);
  const uint64_t generation = state.saveGeneration;
  lock.unlock();
  LoggedSave(state.AccountsStore->path(), [&] { state.AccountsStore->Write(lines); });
  state.savedGeneration = generation;
}

void HandleLogin(ServerState& state, Connection& requester, StateGuard& lock) {
  const Lines lines = ReadExchangeFile(state.WorkFile(texts::kLoginRequestFile));
  state.LoginName = LineAt(lines, 0);
  state.LoginPwd = LineAt(lines, 1);
  state.LoginIp = requester.PeerIP();
  state.LoginPort = requester.PeerPortText();
  const std::string name = state.LoginName;
  const std::string password = state.LoginPwd;

  Account* found = FindAccount(state, name, password, lock);
  LogEvent(events::Login(requester, name, found != nullptr));
  if (found) {
    found->ip = requester.PeerIP();
    found->port = requester.PeerPortText();
    if (state.View) {
      state.View->UpdateLoginRow({requester.PeerIP(), requester.PeerPortText(), found->index,
                                  found->name, found->ip, found->port});
    }
  }
  // The reply follows the lookup above: asking CheckCredentials again would verify the same
  // password a second time for the same answer.
  if (found) {
    Reply(state, requester, lines, texts::kLoginOkFile, texts::kKindLoginOk);
    BroadcastNameList(state, &requester);
  } else {
    Reply(state, requester, lines, texts::kLoginNoFile, texts::kKindLoginNo);
  }
}

void HandleRegistration(ServerState& state, Connection& requester, StateGuard& lock) {
  const Lines lines = ReadExchangeFile(state.WorkFile(texts::kRegisterRequestFile));
  const std::string name = LineAt(lines, 0);
  if (NameTaken(state, name)) {
    LogEvent(events::Registration(requester, name, false));
    Reply(state, requester, lines, texts::kRegisterNoFile, texts::kKindRegisterNo);
    return;
  }
  // A request without a password line fails here, before anything is appended.
  const std::string password = LineAt(lines, 1);

  lock.unlock();
  std::string hash = HashPassword(password);
  lock.lock();

  // Someone may have registered the same name while the lock was released.
  if (NameTaken(state, name)) {
    LogEvent(events::Registration(requester, name, false));
    Reply(state, requester, lines, texts::kRegisterNoFile, texts::kKindRegisterNo);
    return;
  }
  AddAccount(state, requester, lines, std::move(hash));
  LogEvent(events::Registration(requester, name, true));
  Reply(state, requester, lines, texts::kRegisterOkFile, texts::kKindRegisterOk);
  SaveAccounts(state, lock);
}

}  // namespace framechat
