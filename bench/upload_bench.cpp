// One large upload over loopback: throughput and the server's memory while it stores it.
//
//   framechat-bench-upload [--mib 1024]
//
// The body is generated chunk by chunk and never held whole. A heartbeat sent right after the
// body marks the end: the server handles a connection's frames in order, so its reply means the
// upload is stored.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "transport/frame_header.h"

namespace framechat::bench {
namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kStampEvery = 4096;
constexpr const char* kUploadName = "bench-upload.bin";

// A chunk's bytes: a fixed pseudo-random pattern with the chunk's number stamped into every
// 4 KiB, so that no two chunks are equal and the stored file can be checked at any block.
void StampChunk(std::string& chunk, uint64_t number) {
  for (std::size_t at = 0; at + sizeof number <= chunk.size(); at += kStampEvery) {
    std::memcpy(chunk.data() + at, &number, sizeof number);
  }
}

std::string PatternChunk() {
  std::string chunk(kChunk, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(chunk.data() + i, &x, 8);
  }
  return chunk;
}

// True when the stamps of the first and the last chunk are where they were sent.
bool StampsMatch(const std::filesystem::path& file, uint64_t chunks) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (uint64_t number : {uint64_t{0}, chunks - 1}) {
    uint64_t got = ~number;
    off_t at = static_cast<off_t>(number * kChunk + kChunk - kStampEvery);
    ok = ok && ::pread(fd, &got, sizeof got, at) == sizeof got && got == number;
  }
  ::close(fd);
  return ok;
}

int Run(int argc, char** argv) {
  long mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::strtol(argv[i + 1], nullptr, 10);
  }
  // A frame's byte count is a signed 32-bit number.
  if (mib < 1 || mib > 2047) {
    std::cerr << "usage: framechat-bench-upload [--mib 1..2047]\n";
    return 2;
  }
  const uint64_t chunks = static_cast<uint64_t>(mib);
  const uint64_t bytes = chunks * kChunk;

  TempFolder folder("framechat-bench-upload");
  const uint16_t port = FreeLoopbackPort();
  ChildProcess server = StartBenchServer({folder.path(), port});
  const ProcMemory idle = ReadProcMemory(server.pid());

  FrameClient client = FrameClient::Connect("127.0.0.1", port);
  std::string chunk = PatternChunk();
  const auto start = Clock::now();
  client.SendRaw(
      BuildHeaderLine({.fileName = kUploadName, .from = "bench", .to = "server", .kind = "file"},
                      static_cast<int64_t>(bytes)));
  for (uint64_t n = 0; n < chunks; ++n) {
    StampChunk(chunk, n);
    client.SendRaw(chunk);
  }
  const auto sent = Clock::now();
  // Generous: the bound only keeps a stuck server from hanging the benchmark.
  auto ack = Heartbeat(client, Clock::now() + std::chrono::seconds(300));
  const auto stored = Clock::now();
  const ProcMemory after = ReadProcMemory(server.pid());

  std::error_code ec;
  const auto file = folder.path() / kUploadName;
  const uint64_t size = std::filesystem::file_size(file, ec);
  const bool sizeOk = !ec && size == bytes;
  const bool stampsOk = sizeOk && StampsMatch(file, chunks);
  client.Close();
  ChildProcess::StopResult stop = server.Stop(std::chrono::seconds(30));

  const double seconds = SecondsBetween(start, stored);
  const double mbps = static_cast<double>(bytes) / 1e6 / seconds;
  const double peakMiB = static_cast<double>(after.hwmKiB - idle.rssKiB) / 1024.0;

  Table table("Upload of " + std::to_string(mib) + " MiB over loopback (kind \"file\", " +
              std::to_string(std::thread::hardware_concurrency()) + " cores)");
  table.Row("body bytes", std::to_string(bytes));
  table.Row("time until stored (heartbeat reply)", Fixed(seconds, 3) + " s");
  table.Row("time until last byte sent", Fixed(SecondsBetween(start, sent), 3) + " s");
  table.Row("throughput", Fixed(mbps, 0) + " MB/s");
  table.Row("throughput", Fixed(mbps / 1000.0, 2) + " GB/s", ">= 1 GB/s");
  table.Row("server idle VmRSS", Fixed(idle.rssKiB / 1024.0, 1) + " MiB");
  table.Row("server VmHWM after upload", Fixed(after.hwmKiB / 1024.0, 1) + " MiB");
  table.Row("server peak above idle (VmHWM - idle VmRSS)", Fixed(peakMiB, 1) + " MiB", "< 64 MiB");
  table.Row("stored file size",
            sizeOk ? "ok (" + std::to_string(size) + ")" : "WRONG (" + std::to_string(size) + ")");
  table.Row("stored content (first/last chunk stamps)", stampsOk ? "ok" : "WRONG");
  table.Row("heartbeat after upload answered", ack ? "yes" : "NO");
  table.Row("server stop after SIGTERM",
            Fixed(stop.seconds, 2) + " s" + (stop.exited ? "" : " (killed)"));
  table.Print();
  return 0;
}

}  // namespace
}  // namespace framechat::bench

int main(int argc, char** argv) {
  try {
    return framechat::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "framechat-bench-upload: " << e.what() << "\n";
    return 1;
  }
}
