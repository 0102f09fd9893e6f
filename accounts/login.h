#pragma once

#include "app/server_state.h"

namespace framechat {

// "denglu": reads name and password from "denglu.txt", binds the account that matches to the
// requester, and answers "dengluok" (then pushes the name list to everyone) or "dengluno". The
// reply carries the request's own lines back. StateLock is released while the password is
// verified and held again to finish.
void HandleLogin(ServerState& state, Connection& requester, StateGuard& lock);

// "zhuce": reads name and password from "zhuce.txt" and appends a new account bound to the
// requester, or answers "zhuceno" when the name is taken. The password is stored as a hash,
// made while StateLock is released; the name is checked again once the lock is back.
void HandleRegistration(ServerState& state, Connection& requester, StateGuard& lock);

// The first account in table order with that name, or null. Sets CurrentAccount as it scans.
// REQUIRES: StateLock held.
Account* NameTaken(ServerState& state, const std::string& name);

}  // namespace framechat
