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

// The first account in table order whose name equals name and whose password verifies, or
// null. The lock is released while passwords are verified and held again on return; accounts
// registered meanwhile are looked at too. A legacy plain password that matched is replaced by
// its hash; migrated, when given, says whether that happened.
Account* FindAccount(ServerState& state, const std::string& name, const std::string& password,
                     StateGuard& lock, bool* migrated = nullptr);

// True when FindAccount finds an account for name and password.
bool CheckCredentials(ServerState& state, const std::string& name, const std::string& password,
                      StateGuard& lock);

// Appends an account for the request's name and an already hashed password, bound to the
// requester, with index = number of accounts + 1. REQUIRES: StateLock held.
Account& AddAccount(ServerState& state, const Connection& requester, const Lines& request,
                    std::string passwordHash);

// Writes the account table to "zh.txt", all or nothing, once every change made so far is in
// it. The table is copied under StateLock, which is released while the file is written (a
// large table takes milliseconds to write and flush) and held again on return, also when the
// save fails. Lock order: SaveLock, then StateLock, never the other way round.
// REQUIRES: StateLock held through lock.
void SaveAccounts(ServerState& state, StateGuard& lock);

// SaveAccounts for a change that may wait for a later save when this one fails (a full disk):
// the failure is not the requester's, so its connection goes on.
void SaveAccountsOrKeepForLater(ServerState& state, StateGuard& lock);

}  // namespace framechat
