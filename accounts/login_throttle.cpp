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

LoginThrottle::Clock::time_point LoginThrottle::Admit(const Connection* connection,
                                                      const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  Clock::time_point start = now;
  auto c = connections_.find(connection);
  if (c != connections_.end()) {
    start = std::max(start, Reserve(c->second, params_.connectionFreeFailures, now));
  }
  auto a = addresses_.find(address);
  if (a != addresses_.end()) {
    start = std::max(start, Reserve(a->second, params_.addressFreeFailures, now));
  }
  return start;
}

void LoginThrottle::Failed(const Connection* connection, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  CountFailure(connections_[connection], params_.connectionFreeFailures, now);
  if (addresses_.size() >= pruneAt_) PruneAddresses(now);
  CountFailure(addresses_[address], params_.addressFreeFailures, now);
}

void LoginThrottle::Succeeded(const Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
}

void LoginThrottle::Forget(const Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
}

void LoginThrottle::ForgetIfIdle(Record& record, Clock::time_point now) const {
  if (now - record.lastFailure >= params_.forgetAfter && now >= record.notBefore) record = {};
}

void LoginThrottle::CountFailure(Record& record, unsigned free, Clock::time_point now) {
  ForgetIfIdle(record, now);
  ++record.failures;
  record.lastFailure = now;
  record.notBefore = std::max(record.notBefore, now + DelayAfter(record.failures, free));
}

// Each record hands out its own turns: a connection that waits for its own count does not
// hold back the other connections of its address.
LoginThrottle::Clock::time_point LoginThrottle::Reserve(Record& record, unsigned free,
                                                        Clock::time_point now) {
  ForgetIfIdle(record, now);
  const Clock::time_point turn = std::max(now, record.notBefore);
  record.notBefore = turn + DelayAfter(record.failures, free);
  return turn;
}

void LoginThrottle::PruneAddresses(Clock::time_point now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    ForgetIfIdle(it->second, now);
    it = it->second.failures == 0 ? addresses_.erase(it) : std::next(it);
  }
  pruneAt_ = std::max<std::size_t>(1024, 2 * addresses_.size());
}

}  // namespace framechat
