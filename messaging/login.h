#pragma once

#include <string>

#include "state/request.h"
#include "state/server_state.h"

namespace framechat {

// When the login request may be verified (LoginThrottle): the core holds the request until
// then, with no thread waiting. Thread-safe; no lock needed.
Clock::time_point LoginTurn(ServerState& state, Request& request);

// "denglu": line 0 of the frame's body is the name, line 1 the password. The account that
// matches is bound to the requester, which then speaks for it, and the answer is "dengluok"
// (then the name list is pushed to everyone) or "dengluno"; the reply carries the request's
// own lines back. StateLock is released while the password is verified; the login's turn
// (LoginThrottle) is waited for before the handler runs, on a timer. "dengluno" without a hash when
// the requester already speaks for kMaxBoundAccountsPerConnection accounts, none of them of that
// name.
void HandleLogin(ServerState& state, Request& request) REQUIRES(state.StateLock);

// "zhuce": appends a new account for line 0 (in NFC) and the password of line 1, bound to the
// requester, and answers "zhuceok" once the accounts file holds it. "zhuceno" when the name is
// refused (CheckNewAccountName: too long, a control, invisible or format character, white
// space at an end, or a reserved name), when it or a name that looks like it is taken, when
// the requester already speaks for kMaxBoundAccountsPerConnection accounts, when its address
// has used up its registrations for now, or when the save fails (the account is taken back
// out and the error goes to the operator). The password is hashed while StateLock is released;
// the name is checked again once the lock is back.
void HandleRegistration(ServerState& state, Request& request) REQUIRES(state.StateLock);

// The first account in table order whose name equals name and whose password verifies, or
// null. The lock is released while passwords are verified and held again on return; accounts
// registered meanwhile are looked at too. A legacy plain password that matched is replaced by
// its hash (upgraded is set then). The hashes wait for slots as address's turns (HashTurn).
Account* FindAccount(ServerState& state, const std::string& name, const std::string& password,
                     bool* upgraded = nullptr, const std::string& address = {})
    REQUIRES(state.StateLock);

}  // namespace framechat
