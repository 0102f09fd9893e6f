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
// own lines back. StateLock is released while the password is verified.
void HandleLogin(ServerState& state, Request& request, MutexLock& lock) REQUIRES(state.StateLock);

// "zhuce": appends a new account for line 0 and the password of line 1, bound to the
// requester, and answers "zhuceok" once the accounts file holds it. "zhuceno" when the name is
// taken or cannot travel (longer than 255 bytes, or a control character), or when the save
// fails (the account is taken back out and the error goes to the operator). The password is
// hashed while StateLock is released; the name is checked again once the lock is back.
void HandleRegistration(ServerState& state, Request& request, MutexLock& lock)
    REQUIRES(state.StateLock);

// A name a registration may take: at most 255 bytes, no control character.
bool IsAcceptableName(const std::string& name);

// The first account in table order whose name equals name and whose password verifies, or
// null. The lock is released while passwords are verified and held again on return; accounts
// registered meanwhile are looked at too. A legacy plain password that matched is replaced by
// its hash (upgraded is set then).
Account* FindAccount(ServerState& state, const std::string& name, const std::string& password,
                     MutexLock& lock, bool* upgraded = nullptr) REQUIRES(state.StateLock);

}  // namespace framechat
