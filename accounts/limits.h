#pragma once

#include <chrono>
#include <cstddef>

// The limits of accounts: password hashing, the login throttle, registrations and the accounts
// a connection may speak for, each with the reason for its value.
namespace framechat::limits {

// Password hashes that run at once, and never more than there are cores. Each Argon2id hash
// streams over 19 MiB; measured on a 16-core machine, four at once already use all the memory
// bandwidth (65 registrations/s; 48/s with sixteen, 45/s with two), and every hash beyond that
// only adds memory and takes cores from the threads that hold the server's lock.
inline constexpr unsigned kMaxParallelHashes = 4;

// Failed logins. After this many on one connection, each further attempt there waits, the
// wait doubling with every failure from kLoginDelayBase to kLoginDelayCap: a few typing
// mistakes cost nothing, and one connection guesses at most one password per cap.
inline constexpr unsigned kLoginFreeFailures = 3;
// The same per pair of peer address and account name: a guesser opening a new connection per
// guess keeps the pair, while honest users behind one NAT address logging in to their own
// accounts have pairs of their own.
inline constexpr unsigned kLoginFreeFailuresPerAddress = 10;
inline constexpr std::chrono::milliseconds kLoginDelayBase{250};
inline constexpr std::chrono::milliseconds kLoginDelayCap{4000};
// Failures older than this, with no wait left, are forgotten.
inline constexpr std::chrono::milliseconds kLoginFailureMemory{10 * 60 * 1000};

// Accounts one connection may have bound at once; a registration or login past it is refused.
// Every bound account is listed in every name list, so one connection must not make the list
// of everyone grow without end.
inline constexpr std::size_t kMaxBoundAccountsPerConnection = 16;

// Registrations per peer address and minute (a token bucket that holds a minute's worth).
// Above what the hash slots can do (one core hashes about 50 a second here, four slots about
// 120), so that a benchmark registering thousands from loopback runs at hashing speed, while a
// script cannot fill the accounts table faster than that from one address.
inline constexpr unsigned kRegistrationsPerMinute = 10000;

// Repeated correct logins from one peer address to one account: this many at once, then one per
// interval. Per account as well as per address, so that a loop of logins to one account never
// holds back a neighbour's login to hers.
inline constexpr unsigned kLoginRepeatBurst = 20;
inline constexpr std::chrono::milliseconds kLoginRepeatInterval{50};

}  // namespace framechat::limits
