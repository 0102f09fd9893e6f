#include "accounts/login_throttle.h"

#include <algorithm>
#include <thread>

namespace framechat {

LoginThrottle::LoginThrottle(Params params, Now now) : params_(params), now_(std::move(now)) {}

std::chrono::milliseconds LoginThrottle::DelayAfter(unsigned failures, unsigned free) const {
  if (failures < free || failures == 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = params_.base;
  for (unsigned k = free; k < failures && delay < params_.cap; ++k) delay *= 2;
  return std::min(delay, params_.cap);
}

std::string LoginThrottle::PairKey(const std::string& address, const std::string& name) {
  // No address holds a NUL, so the key cannot be made by another pair.
  std::string key = address;
  key.push_back('\0');
  key += name;
  return key;
}

LoginThrottle::Clock::time_point LoginThrottle::Admit(const Connection* connection,
                                                      const std::string& address,
                                                      const std::string& name) {
  MutexLock lock(mutex_);
  const Clock::time_point now = now_();
  if (pairs_.size() >= pruneAt_) Prune(now);
  Clock::time_point start =
      CountAttempt(connections_[connection], params_.connectionFreeFailures, now);
  Record& pair = pairs_[PairKey(address, name)];
  const bool repeat = pair.succeeded && now - pair.lastSuccess < params_.forgetAfter;
  start = std::max(start, CountAttempt(pair, params_.pairFreeFailures, now));
  if (repeat) start = std::max(start, RepeatTurn(pair, now));
  return start;
}

void LoginThrottle::Succeeded(const Connection* connection, const std::string& address,
                              const std::string& name) {
  MutexLock lock(mutex_);
  connections_.erase(connection);
  Record& pair = pairs_[PairKey(address, name)];
  const Clock::time_point now = now_();
  // Whoever guessed here has been answered by the right password from the same address.
  pair.failures = 0;
  pair.notBefore = now;
  pair.lastAttempt = now;
  pair.lastSuccess = now;
  pair.succeeded = true;
}

void LoginThrottle::Forget(const Connection* connection) {
  MutexLock lock(mutex_);
  connections_.erase(connection);
}

void LoginThrottle::ForgetIfIdle(Record& record, Clock::time_point now) const {
  if (now - record.lastAttempt >= params_.forgetAfter && now >= record.notBefore) record = {};
}

// Each record hands out its own turns: a connection that waits for its own count does not hold
// back the other connections of its pair, nor a pair the other pairs of its address.
LoginThrottle::Clock::time_point LoginThrottle::CountAttempt(Record& record, unsigned free,
                                                             Clock::time_point now) {
  ForgetIfIdle(record, now);
  const Clock::time_point turn = std::max(now, record.notBefore);
  ++record.failures;
  record.lastAttempt = now;
  record.notBefore = turn + DelayAfter(record.failures, free);
  return turn;
}

LoginThrottle::Clock::time_point LoginThrottle::RepeatTurn(Record& pair,
                                                           Clock::time_point now) const {
  // repeatBurst repeats at once; the first of them is the one that comes at its time.
  const Clock::duration burst =
      params_.repeatInterval * (params_.repeatBurst > 0 ? params_.repeatBurst - 1 : 0);
  const Clock::time_point next = std::max(pair.repeatNext, now);
  const Clock::time_point turn = std::max(now, next - burst);
  pair.repeatNext = next + params_.repeatInterval;
  return turn;
}

void LoginThrottle::Prune(Clock::time_point now) {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const bool recentSuccess =
        it->second.succeeded && now - it->second.lastSuccess < params_.forgetAfter;
    ForgetIfIdle(it->second, now);
    it = it->second.failures == 0 && !recentSuccess ? pairs_.erase(it) : std::next(it);
  }
  pruneAt_ = std::max<std::size_t>(1024, 2 * pairs_.size());
}

}  // namespace framechat
