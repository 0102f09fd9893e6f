#include "accounts/password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "transport/errors.h"
#include "transport/limits.h"

namespace framechat {
namespace {

std::atomic<HashProbe> hashProbe{nullptr};

// sodium_init picks the fastest implementations and seeds the random source; a function-local
// static makes the one call thread-safe.
void InitSodium() {
  static const int result = sodium_init();
  if (result < 0) throw Error(ErrorKind::kOther, "Cannot initialise libsodium");
}

void RunProbe() {
  if (HashProbe probe = hashProbe.load()) probe();
}

}  // namespace

HashSlots::HashSlots(unsigned count) : count_(std::max(count, 1u)) {}

HashSlots::Slot::Slot(HashSlots& slots) : slots_(slots) { slots_.Acquire(); }

HashSlots::Slot::~Slot() { slots_.Release(); }

unsigned HashSlots::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

// Tickets keep the order of arrival, so no login starves behind later ones: ticket t may run
// once fewer than count_ of the tickets before it are still running.
void HashSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  ++waiting_;
  turn_.wait(lock, [&] { return ticket < released_ + count_; });
  --waiting_;
}

void HashSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
  }
  turn_.notify_all();
}

HashSlots& PasswordHashSlots() {
  static HashSlots slots(
      std::clamp(std::thread::hardware_concurrency(), 1u, limits::kMaxParallelHashes));
  return slots;
}

void SetHashProbeForTesting(HashProbe probe) { hashProbe.store(probe); }

bool IsPasswordHash(std::string_view stored) { return stored.starts_with(kPasswordHashPrefix); }

std::string HashPassword(std::string_view password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  int result;
  {
    HashSlots::Slot slot(PasswordHashSlots());
    RunProbe();
    result =
        crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordHashParams.opsLimit,
                              kPasswordHashParams.memLimitBytes, crypto_pwhash_ALG_ARGON2ID13);
  }
  if (result != 0) throw Error(ErrorKind::kOther, "Cannot hash password: not enough memory");
  return std::string(out);
}

const std::string& DummyPasswordHash() {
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

bool VerifyPassword(std::string_view stored, std::string_view password) {
  if (!IsPasswordHash(stored)) {
    return stored.size() == password.size() &&
           (stored.empty() || sodium_memcmp(stored.data(), password.data(), stored.size()) == 0);
  }
  // libsodium reads the hash as a C string of fewer than crypto_pwhash_STRBYTES bytes; anything
  // else cannot be one of ours.
  if (stored.size() >= crypto_pwhash_STRBYTES || stored.find('\0') != std::string_view::npos) {
    return false;
  }
  InitSodium();
  const std::string hash(stored);
  HashSlots::Slot slot(PasswordHashSlots());
  RunProbe();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace framechat
