#pragma once

#include <cstddef>
#include <cstdint>

#include "accounts/limits.h"

// The limits of the server process as a whole (threads, memory), each with the reason
// for its value.
namespace framechat::limits {

// Without --max-client-memory, all clients together may hold this share of the machine's
// memory (queued frames, request bodies in progress, buffers); past it the connection holding
// the most is closed first.
inline constexpr unsigned kClientMemoryDivisor = 4;
// Allocations from this size up are mapped for themselves (LimitAllocatorArenas), so that
// memory the clients gave back returns to the system.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;

// Chats a network thread handles one after another before their frames are written, while
// more were ready at once: one write then carries many frames to each receiver. Small enough
// that the first of them is not held back noticeably.
inline constexpr unsigned kGatheredChats = 64;

// Without --threads, one network thread per this many descriptors the process may hold, up to
// one per core: each thread's event loop holds three descriptors of its own.
inline constexpr uint64_t kDescriptorsPerThread = 64;

// Threads that hash passwords and save the accounts file, beside the network threads: as many
// as hashes may run at once (kMaxParallelHashes), so that a hash never waits for a thread.
inline constexpr unsigned kSlowWorkThreads = kMaxParallelHashes;

}  // namespace framechat::limits
