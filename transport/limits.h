#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// The limits of listening, connections and frames, each with the reason for its value. The
// layers above keep theirs in their own limits.h (accounts/, messaging/, app/).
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

// Descriptors kept free for the files that frames open (a received body's temporary file, the
// request, the reply, a save): a new connection that would leave fewer is closed at once, so
// that the clients already connected are still served when descriptors run out.
inline constexpr unsigned kReservedDescriptors = 16;

// When accept() fails for lack of descriptors or memory, wait this long before trying again
// instead of spinning on a listening socket that stays readable.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace framechat::limits
