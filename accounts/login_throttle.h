#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "accounts/limits.h"
#include "base/mutex.h"
#include "transport/connection.h"

namespace framechat {

// Slows down password guessing without slowing anyone else. Every login attempt counts as a
// failure the moment it arrives (so attempts in flight count), on two records: its connection,
// and the pair (peer address, account name). A success takes its own count back. Once a record
// has reached its free failures, its next attempt may start only after a delay that doubles
// with every further failure, up to a cap:
//
//   failures so far:  0 .. free-1    free     free+1     ...   free+k
//   next attempt:     at once        base     2 * base   ...   min(cap, 2^k * base)
//
// The penalty stays where the guessing is: a neighbour behind the same address who logs in to
// another account has a pair of her own and waits for nothing. Hanging up frees nothing either:
// the pair keeps its count and its turns, and a new connection starts at the pair's turn. The
// wait runs from the attempt's start, so a guesser slower than it waits for nothing.
//
// Correct logins are throttled per address too, account by account: once a pair has logged in,
// its further logins within forgetAfter may come repeatBurst at once and then one per
// repeatInterval. The turns are the pair's, not the address's: one shared queue per address
// would let a loop of logins to one account hold back a neighbour's login to hers, which is
// the lock-out this throttle is there to prevent. (An address's logins to many accounts share
// the hash slots fairly by name, and one connection speaks for a bounded number of accounts.)
//
// A record without an attempt for forgetAfter, and no wait left, is forgotten.
//
// The throttle never waits itself: Admit says when an attempt may start, and the caller holds
// that connection's request until then (a timer), so nobody else is delayed.
// Thread-safe; its lock may be taken with StateLock held, and never the other way round.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Params {
    unsigned connectionFreeFailures = limits::kLoginFreeFailures;
    unsigned pairFreeFailures = limits::kLoginFreeFailuresPerAddress;
    std::chrono::milliseconds base = limits::kLoginDelayBase;
    std::chrono::milliseconds cap = limits::kLoginDelayCap;
    std::chrono::milliseconds forgetAfter = limits::kLoginFailureMemory;
    unsigned repeatBurst = limits::kLoginRepeatBurst;
    std::chrono::milliseconds repeatInterval = limits::kLoginRepeatInterval;
  };

  explicit LoginThrottle(Params params, Now now = Clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // An attempt of connection from address to log in as name has arrived: it is counted as a
  // failure now, and the answer is when it may be verified (now, or later after failures).
  // That moment is taken, so attempts made at once on one pair take turns.
  Clock::time_point Admit(const Connection* connection, const std::string& address,
                          const std::string& name);

  // An attempt that Admit counted succeeded: its connection and its pair are cleared. A
  // failure needs no word: Admit counted it already.
  void Succeeded(const Connection* connection, const std::string& address, const std::string& name);

  // Forgets a connection that has closed (its memory may soon hold another). Its pairs keep
  // what it counted.
  void Forget(const Connection* connection);

  // The wait after a count of failures, free of which cost nothing.
  std::chrono::milliseconds DelayAfter(unsigned failures, unsigned free) const;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point notBefore{};
    Clock::time_point lastAttempt{};
    Clock::time_point lastSuccess{};  // pairs: when this pair last logged in
    bool succeeded = false;
    // Pairs: the theoretical time of the next repeated login (generic cell rate algorithm).
    Clock::time_point repeatNext{};
  };

  static std::string PairKey(const std::string& address, const std::string& name);
  // A record without an attempt for forgetAfter, and no wait left, starts again from nothing.
  void ForgetIfIdle(Record& record, Clock::time_point now) const;
  // The record's turn from now on; counts the attempt and takes the turn after it.
  Clock::time_point CountAttempt(Record& record, unsigned free, Clock::time_point now);
  // The turn of a repeated login on pair; takes it.
  Clock::time_point RepeatTurn(Record& pair, Clock::time_point now) const;
  // Drops pair records idle for forgetAfter; runs whenever the table has doubled, so that its
  // cost stays constant per attempt.
  void Prune(Clock::time_point now) REQUIRES(mutex_);

  const Params params_;
  const Now now_;
  Mutex mutex_;
  std::unordered_map<const Connection*, Record> connections_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Record> pairs_ GUARDED_BY(mutex_);
  std::size_t pruneAt_ GUARDED_BY(mutex_) = 1024;
};

}  // namespace framechat
