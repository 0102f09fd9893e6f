#include "accounts/login.h"

#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/password_hash.h"
#include "messaging/name_list.h"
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

void HandleLogin(ServerState& state, Connection& requester, StateGuard& lock) {
  const Lines lines = ReadExchangeFile(state.WorkFile(texts::kLoginRequestFile));
  state.LoginName = LineAt(lines, 0);
  state.LoginPwd = LineAt(lines, 1);
  state.LoginIp = requester.PeerIP();
  state.LoginPort = requester.PeerPortText();
  const std::string name = state.LoginName;
  const std::string password = state.LoginPwd;

  // FindAccount: the first account in table order whose name equals and whose password
  // verifies. Verifying is slow, so it runs without the lock; records are never removed, so the
  // pointers stay valid, and accounts registered meanwhile are looked at once the lock is back.
  Account* found = nullptr;
  std::string upgradedFrom, upgradedHash;
  std::size_t scanned = 0;
  std::vector<Candidate> candidates = CandidatesFrom(state, 0, name);
  scanned = state.Accounts->size();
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
  state.CurrentAccount = found;

  if (found) {
    if (!upgradedHash.empty() && found->pwd == upgradedFrom) found->pwd = upgradedHash;
    found->ip = requester.PeerIP();
    found->port = requester.PeerPortText();
    if (state.View) {
      state.View->UpdateLoginRow({requester.PeerIP(), requester.PeerPortText(), found->index,
                                  found->name, found->ip, found->port});
    }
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
    Reply(state, requester, lines, texts::kRegisterNoFile, texts::kKindRegisterNo);
    return;
  }
  Account record;
  record.index = static_cast<int32_t>(state.Accounts->size() + 1);
  record.name = name;
  record.pwd = std::move(hash);
  record.ip = requester.PeerIP();
  record.port = requester.PeerPortText();
  state.CurrentAccount = &state.Accounts->Append(std::move(record));
  Reply(state, requester, lines, texts::kRegisterOkFile, texts::kKindRegisterOk);
  state.AccountsStore->Save(*state.Accounts);
}

}  // namespace framechat
