/*
 * Runs libsodium's Argon2id for stored passwords behind a limiter that bounds how many hashes run
 * at once. HashPassword and VerifyPassword hold a HashSlots::Slot around the slow call: its
 * constructor goes through Acquire, which takes a free slot or queues the caller, and its
 * destructor through Release, which frees the slot or passes it on by GrantNext. Counters, queues
 * and grants are shared under mutex_.
 */
#include "accounts/password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <thread>

#include "accounts/limits.h"
#include "base/errors.h"

namespace framechat {
namespace {

// sodium_init picks the fastest implementations and seeds the random source; a function-local
// static makes the one call thread-safe.
void InitSodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The result is kept: after a failure every later call throws too.
  static const int result = sodium_init();
  if (result < 0) throw Error(ErrorKind::kPasswordHash, "Cannot initialise libsodium");
}

}  // namespace

HashSlots::HashSlots(unsigned count) : count_(std::max(count, 1u)) {}

HashSlots::Slot::Slot(HashSlots& slots, const HashTurn& turn) : slots_(slots) {
  slots_.Acquire(turn);
}

HashSlots::Slot::~Slot() { slots_.Release(); }

unsigned HashSlots::waiting() const {
  MutexLock lock(mutex_);
  return waiting_;
}

void HashSlots::Acquire(const HashTurn& turn) {
  MutexLock lock(mutex_);
  // Nobody waits while a slot is free: Release hands a freed slot straight to a waiter.
  if (running_ < count_) {
    ++running_;
    return;
  }
  // The queue points to this stack object. It outlives its entry because GrantNext sets granted
  // and removes the pointer under the same lock, and Acquire returns only after that.
  Waiter me;
  auto [address, newAddress] = queues_.try_emplace(turn.address);
  // A key joins the rotation only with its first waiter, so ten waiters under one address still
  // get one turn per round.
  if (newAddress) addresses_.push_back(turn.address);
  auto [name, newName] = address->second.byName.try_emplace(turn.name);
  if (newName) address->second.names.push_back(turn.name);
  name->second.push_back(&me);
  ++waiting_;
  while (!me.granted) turn_.Wait(mutex_);
}

// running_ stays as it is, since the slot only changes hands.
void HashSlots::GrantNext() {
  const std::string addressKey = addresses_.front();
  addresses_.splice(addresses_.end(), addresses_, addresses_.begin());
  AddressQueue& address = queues_.at(addressKey);
  const std::string nameKey = address.names.front();
  address.names.splice(address.names.end(), address.names, address.names.begin());
  std::deque<Waiter*>& waiters = address.byName.at(nameKey);
  waiters.front()->granted = true;
  waiters.pop_front();
  --waiting_;
  if (waiters.empty()) {
    address.byName.erase(nameKey);
    // The splice above moved this name to the back, so pop_back removes exactly the one whose
    // queue ran empty; the address below goes the same way.
    address.names.pop_back();
  }
  if (address.names.empty()) {
    queues_.erase(addressKey);
    addresses_.pop_back();
  }
}

void HashSlots::Release() {
  {
    MutexLock lock(mutex_);
    if (waiting_ == 0) {
      --running_;
      return;
    }
    GrantNext();
  }
  // All waiters share turn_, so waking just one could wake a thread that was not granted, and the
  // slot would stay unused.
  turn_.NotifyAll();
}

HashSlots& PasswordHashSlots() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that one slot.
  static HashSlots slots(
      std::clamp(std::thread::hardware_concurrency(), 1u, limits::kMaxParallelHashes));
  return slots;
}

bool IsPasswordHash(std::string_view stored) { return stored.starts_with(kPasswordHashPrefix); }

std::string HashPassword(std::string_view password, const HashTurn& turn, HashObserver* observer) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  int result;
  {
    HashSlots::Slot slot(PasswordHashSlots(), turn);
    if (observer) observer->Hashing();
    result =
        crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordHashParams.opsLimit,
                              kPasswordHashParams.memLimitBytes, crypto_pwhash_ALG_ARGON2ID13);
  }
  if (result != 0) throw Error(ErrorKind::kPasswordHash, "Cannot hash password: not enough memory");
  return std::string(out);
}

const std::string& DummyPasswordHash() {
  // If making the hash throws, the static stays uninitialised and the next call tries again.
  static const std::string hash = [] {
    InitSodium();
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    std::string made =
        HashPassword(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
    sodium_memzero(secret, sizeof secret);
    return made;
  }();
  return hash;
}

bool VerifyPassword(std::string_view stored, std::string_view password, const HashTurn& turn,
                    HashObserver* observer) {
  if (!IsPasswordHash(stored)) {
    // Lengths are compared first because sodium_memcmp reads the same number of bytes from both
    // sides.
    return stored.size() == password.size() &&
           (stored.empty() || sodium_memcmp(stored.data(), password.data(), stored.size()) == 0);
  }
  // libsodium reads the hash as a C string of fewer than crypto_pwhash_STRBYTES bytes; anything
  // else cannot be one of ours.
  if (stored.size() >= crypto_pwhash_STRBYTES || stored.find('\0') != std::string_view::npos) {
    return false;
  }
  InitSodium();
  // A string_view need not end in NUL, which the C call below relies on.
  const std::string hash(stored);
  HashSlots::Slot slot(PasswordHashSlots(), turn);
  if (observer) observer->Hashing();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace framechat
