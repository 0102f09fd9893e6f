#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

// Password storage: Argon2id hash strings made by libsodium, and the legacy plain passwords of
// old accounts files. Hashing is slow on purpose and takes memory, so it never runs under the
// server's lock, and a limiter keeps a login flood from running more hashes at once than there
// are cores.
namespace framechat {

// Argon2id cost, at OWASP's minimum for Argon2id.
struct PasswordHashParams {
  unsigned long long opsLimit = 2;                // passes over the memory
  std::size_t memLimitBytes = 19u * 1024 * 1024;  // 19 MiB per running hash
  unsigned parallelism = 1;                       // libsodium's Argon2id always uses one lane
};
inline constexpr PasswordHashParams kPasswordHashParams{};

// Every hash string this module makes begins with this.
inline constexpr std::string_view kPasswordHashPrefix = "$argon2id$";

// True when stored is a hash string; anything else is a legacy plain password.
bool IsPasswordHash(std::string_view stored);

// Whose hash waits for a slot: the peer address, and the account name it is for. Slots are
// shared fairly between addresses, and within an address between names, so that no address
// can take them all and one account's logins cannot crowd out a neighbour's.
struct HashTurn {
  std::string address;
  std::string name;
};

// Watches the Argon2id work of HashPassword and VerifyPassword from outside: tests hold a hash
// in progress there, or count them. A legacy plain password's comparison is no hash and is
// not told. The server runs without one.
class HashObserver {
 public:
  virtual ~HashObserver() = default;
  // Called on the hashing thread once it holds its slot, just before the hash or verify runs.
  virtual void Hashing() = 0;
};

// A new Argon2id hash string of password (any bytes) with kPasswordHashParams and a random salt.
// Waits for a slot of PasswordHashSlots() as turn's, and tells observer when it has one.
// Throws Error(kPasswordHash) when the memory cannot be had.
// REQUIRES: the caller does not hold the server's lock.
std::string HashPassword(std::string_view password, const HashTurn& turn = {},
                         HashObserver* observer = nullptr);

// True when password matches stored: a hash string is verified with Argon2id (waiting for a
// slot of PasswordHashSlots(), then telling observer); a legacy plain password must be equal
// byte for byte, whole, case-sensitive, nothing trimmed. A damaged hash string matches
// nothing. The slot is waited for as turn's.
// REQUIRES: the caller does not hold the server's lock.
bool VerifyPassword(std::string_view stored, std::string_view password, const HashTurn& turn = {},
                    HashObserver* observer = nullptr);

// A hash of nobody's password (a random one, forgotten), made on first use with the same cost
// as every stored hash: verifying against it takes as long as a wrong password for a real
// account, so a refusal takes the same time whether the name exists or not. Throws as
// HashPassword. REQUIRES: the caller does not hold the server's lock.
const std::string& DummyPasswordHash();

// A counting limiter: at most count() holders at once. The others wait in one queue per
// address and, within it, per name; a freed slot goes round the addresses that wait, and
// within the chosen address round its names, each name's holders first come first served:
//
//   address A: name x [1 2 3]  name y [4]       order of service: 1 5 4 6 2 3
//   address B: name z [5 6]
//
// Thread-safe.
class HashSlots {
 public:
  explicit HashSlots(unsigned count);
  HashSlots(const HashSlots&) = delete;
  HashSlots& operator=(const HashSlots&) = delete;

  // Holds one slot from construction, waiting for its turn if need be, until destruction.
  class Slot {
   public:
    explicit Slot(HashSlots& slots, const HashTurn& turn = {});
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    HashSlots& slots_;
  };

  unsigned count() const { return count_; }
  // Callers blocked waiting for a slot right now.
  unsigned waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  struct AddressQueue {
    std::list<std::string> names;  // names with waiters, in the order they are served
    std::unordered_map<std::string, std::deque<Waiter*>> byName;
  };

  void Acquire(const HashTurn& turn);
  void Release();
  // Hands the slot of a holder that leaves to the next waiter. Needs waiting_ > 0.
  void GrantNext() REQUIRES(mutex_);

  const unsigned count_;
  mutable Mutex mutex_;
  CondVar turn_;
  unsigned running_ GUARDED_BY(mutex_) = 0;
  unsigned waiting_ GUARDED_BY(mutex_) = 0;
  std::list<std::string> addresses_ GUARDED_BY(mutex_);  // those with waiters
  std::unordered_map<std::string, AddressQueue> queues_ GUARDED_BY(mutex_);
};

// The one limiter of the process that HashPassword and VerifyPassword share: as many slots as
// there are cores, at least one and at most limits::kMaxParallelHashes. Memory for hashing stays below
// count() * kPasswordHashParams.memLimitBytes however many logins arrive.
HashSlots& PasswordHashSlots();

}  // namespace framechat
