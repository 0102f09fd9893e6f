#include "app/process_memory.h"

#include <malloc.h>

#include "transport/io_pool.h"
#include "transport/limits.h"

namespace framechat {

void LimitAllocatorArenas() {
  // A heap for each network thread and slow-work thread, so that they do not wait for each
  // other's allocations, and no more.
  mallopt(M_ARENA_MAX, static_cast<int>(UsableCores() + limits::kSlowWorkThreads + 2));
}

}  // namespace framechat
