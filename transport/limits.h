#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every limit of the server in one place, each with the reason for its value.
namespace framechat::limits {

// The port clients know; the executable never listens anywhere else.
inline constexpr uint16_t ListenPort = 17766;
inline constexpr uint16_t kListenPort = ListenPort;
// The port the documentation suggests for TLS (--tls-port); off unless asked for.
inline constexpr uint16_t kTlsListenPort = 17767;
// Every IPv4 interface.
inline constexpr const char* kListenAddress = "0.0.0.0";
// Backlog of connections waiting to be accepted: the system's maximum. A connect that finds the
// queue full has its SYN dropped and retried by the client only a second later, so a burst of
// connects must fit. SOMAXCONN is the least asked for; the listener raises it to
// net.core.somaxconn, read when it starts, when that is larger (the system caps it there).
inline constexpr int kListenBacklog = SOMAXCONN;

// Bytes of a header line before its LF, a CR before it included; one more ends the connection.
inline constexpr std::size_t kMaxHeaderBytes = 16384;
// Files move in blocks of this size in both directions.
inline constexpr std::size_t TransferBlockSize = 4096;
inline constexpr std::size_t kTransferBlockSize = TransferBlockSize;
// Bodies up to this size stay in memory until they are put in place; larger ones spool to disk
// so that a huge upload does not need a huge buffer.
inline constexpr std::size_t kSpoolMemoryThreshold = 64 * 1024;
// Read size while a large body arrives; freed again when the body is complete.
inline constexpr std::size_t kBodyReadChunk = 256 * 1024;
// Read size while waiting for a header: kept small so that an idle connection costs little.
inline constexpr std::size_t kHeaderReadChunk = 2048;

// A request's body is held whole in memory: the largest one a client may send. A request
// frame announcing more ends its connection before the body is read. Uploads have no such
// limit; they stream to disk.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

// Bytes waiting to go out to one connection beyond which it is closed. Above the largest
// single reply (a 1 MiB request's echo, or the name list of 100,000 accounts), so a reader
// that keeps up is never closed. Frames that many connections get are shared and count once
// in memory, and a connection's own replies stay under kReadPauseBytes plus one reply (reads
// pause meanwhile), so even 10,000 stuck clients hold little memory of their own.
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// What one queued frame costs its queue beyond its bytes: the queue's slot, the shared frame's
// control block and the allocations of its bytes, as the allocator rounds them. Counted in the
// queue limit and the client memory budget, so that many small frames cannot hide their cost.
inline constexpr std::size_t kQueueEntryCost = 96;
// Without --max-client-memory, all clients together may hold this share of the machine's
// memory (queued frames, request bodies in progress, buffers); past it the connection holding
// the most is closed first.
inline constexpr unsigned kClientMemoryDivisor = 4;
// Allocations from this size up are mapped for themselves (LimitAllocatorArenas), so that
// memory the clients gave back returns to the system.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;
// A frame in progress must average at least this many bytes a second once this long has passed
// since its first byte, so that trickling a byte every few seconds cannot hold a large request
// body for ever; the silence rule (kFrameStall) alone does not stop that.
inline constexpr std::size_t kMinFrameRate = 1024;
inline constexpr std::chrono::milliseconds kMinFrameRateGrace{10000};
// Flood control: bytes a second one sender may have delivered, a frame counting its size times
// its recipients, and the burst it may take at once. A sender past it is read more slowly,
// never closed for it. One sender alone then cannot push a reader that takes this much off its
// queue's limit; a 1 MiB chat to everyone still goes at once, and the sender waits after it.
inline constexpr uint64_t kFloodRate = 1024 * 1024;
inline constexpr uint64_t kFloodBurst = 4 * 1024 * 1024;
// Connections from one peer address at once; more are closed at once. Enough for an office
// behind one NAT address and for benchmarks that open thousands from loopback.
inline constexpr unsigned kMaxPerAddress = 4096;

// A connection with bytes waiting that takes none of them for this long is closed: a client
// that stops reading cannot hold anything of the server for longer.
inline constexpr std::chrono::milliseconds kOutputNoProgress{10000};
// Chats a network thread handles one after another before their frames are written, while
// more were ready at once: one write then carries many frames to each receiver. Small enough
// that the first of them is not held back noticeably.
inline constexpr unsigned kGatheredChats = 64;
// Kernel send buffer of an accepted socket (the kernel doubles it). Enough for a reader that
// keeps up to stay busy on any link; small enough that a stuck reader's bytes soon wait in the
// server's queue, where the no-progress time is counted.
inline constexpr std::size_t kSocketSendBuffer = 256 * 1024;
// A connection that sent something twice within this long reads into a buffer of its own of
// this size, armed without a system call; a quieter one waits with none, holding no buffer.
inline constexpr std::chrono::milliseconds kActiveReadWindow{200};
inline constexpr std::size_t kActiveReadBuffer = 16 * 1024;
// A connection quiet for this long gives its read buffer back (looked at once per this long,
// and only while some connection holds one).
inline constexpr std::chrono::milliseconds kReadBufferQuiet{1000};

// Plaintext handed to a TLS session at once: four full records, so that a burst of small
// frames leaves in few records and writes.
inline constexpr std::size_t kTlsWriteBytes = 64 * 1024;
// A TLS connection that has not finished its handshake within this long is closed.
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10000};

// The next request of a connection is read only once no more than this waits to go out to it.
inline constexpr std::size_t kReadPauseBytes = 256 * 1024;

// A connection that has sent part of a frame and then nothing for this long is closed, so a
// half-sent frame cannot hold a thread forever. Between frames a connection may stay silent.
inline constexpr std::chrono::milliseconds kFrameStall{120000};

// Free disk space that uploads must leave: the accounts file is saved by writing a whole new
// copy beside the old one, so twice its size must stay free for that save, and at least this
// much for the request and reply files of the frames in progress.
inline constexpr uint64_t kDiskReserveFloor = 64ull * 1024 * 1024;

// A name list push that follows another within this long waits until it has passed, and then
// carries every login and leaving since: under a burst of logins each client gets a few lists
// instead of one per login, and the last one it gets is the final one.
inline constexpr std::chrono::milliseconds kNameListCoalesce{20};
// The operator's notice goes out every ten minutes.
inline constexpr std::chrono::milliseconds kNoticeInterval{600000};

// Descriptors kept free for the files that frames open (a received body's temporary file, the
// request, the reply, a save): a new connection that would leave fewer is closed at once, so
// that the clients already connected are still served when descriptors run out.
inline constexpr unsigned kReservedDescriptors = 16;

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

// Without --threads, one network thread per this many descriptors the process may hold, up to
// one per core: each thread's event loop holds three descriptors of its own.
inline constexpr uint64_t kDescriptorsPerThread = 64;

// Threads that hash passwords and save the accounts file, beside the network threads: as many
// as hashes may run at once (kMaxParallelHashes), so that a hash never waits for a thread.
inline constexpr unsigned kSlowWorkThreads = kMaxParallelHashes;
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

// When accept() fails for lack of descriptors or memory, wait this long before trying again
// instead of spinning on a listening socket that stays readable.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace framechat::limits
