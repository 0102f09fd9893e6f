#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "transport/connection.h"
#include "transport/limits.h"
#include "transport/mutex.h"

namespace framechat {

// Slows down password guessing. Failed logins are counted per connection and per peer
// address; once a count has reached its free failures, the next attempt from there may start
// only after a delay that doubles with every further failure, up to a cap:
//
//   failures so far:  0 .. free-1    free     free+1     ...   free+k
//   next attempt:     at once        base     2 * base   ...   min(cap, 2^k * base)
//
// The delay runs from the failure, so a guesser that is slower than it waits for nothing.
// A success clears its connection's count. An address's count is not cleared by a success:
// anyone can register an account, and logging in to it between guesses would undo the
// throttle. It is forgotten once no failure has come from that address for forgetAfter.
//
// The throttle never waits itself: Admit says when an attempt may start, and the caller
// holds that connection's request until then (a timer), so nobody else is delayed.
// Thread-safe; its lock may be taken with StateLock held, and never the other way round.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Params {
    unsigned connectionFreeFailures = limits::kLoginFreeFailures;
    unsigned addressFreeFailures = limits::kLoginFreeFailuresPerAddress;
    std::chrono::milliseconds base = limits::kLoginDelayBase;
    std::chrono::milliseconds cap = limits::kLoginDelayCap;
    std::chrono::milliseconds forgetAfter = limits::kLoginFailureMemory;
  };

  explicit LoginThrottle(Params params, Now now = Clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // When the login attempt of connection from address may be verified: now, or later when
  // failures came before. That moment is taken, so attempts made at once from one throttled
  // address take turns instead of all starting when the first may.
  Clock::time_point Admit(const Connection* connection, const std::string& address);

  // The outcome of an attempt that Admit let start.
  void Failed(const Connection* connection, const std::string& address);
  void Succeeded(const Connection* connection);

  // Forgets a connection that has closed (its address may soon belong to another).
  void Forget(const Connection* connection);

  // The wait after a count of failures, free of which cost nothing.
  std::chrono::milliseconds DelayAfter(unsigned failures, unsigned free) const;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point notBefore{};
    Clock::time_point lastFailure{};
  };

  // A record without a failure for forgetAfter, and no wait left, starts again from nothing.
  void ForgetIfIdle(Record& record, Clock::time_point now) const;
  void CountFailure(Record& record, unsigned free, Clock::time_point now);
  // The record's next turn from now on, and the one after it taken.
  Clock::time_point Reserve(Record& record, unsigned free, Clock::time_point now);
  // Drops address records idle for forgetAfter; runs whenever the table has doubled, so that
  // its cost stays constant per failure. REQUIRES: mutex_ held.
  void PruneAddresses(Clock::time_point now);

  const Params params_;
  const Now now_;
  std::mutex mutex_;
  std::unordered_map<const Connection*, Record> connections_;  // GUARDED_BY(mutex_)
  std::unordered_map<std::string, Record> addresses_;          // GUARDED_BY(mutex_)
  std::size_t pruneAt_ = 1024;                                 // GUARDED_BY(mutex_)
};

}  // namespace framechat
