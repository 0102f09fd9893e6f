#include "app/process_memory.h"

#include <malloc.h>

#include "app/limits.h"
#include "transport/io_pool.h"

namespace framechat {

void LimitAllocatorArenas() {
  // A heap for each network thread and slow-work thread, so that they do not wait for each
  // other's allocations, and no more.
  mallopt(M_ARENA_MAX, static_cast<int>(UsableCores() + limits::kSlowWorkThreads + 2));
  // Large frames and request bodies get mappings of their own, given back to the system when
  // freed. Left to itself the allocator raises this threshold after the first such free, and
  // the heaps then keep what a crowd of clients once held long after the memory budget made
  // them let go of it.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits::kMmapThreshold));
}

}  // namespace framechat
