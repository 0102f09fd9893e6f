#include "app/process_memory.h"

#include <malloc.h>

namespace framechat {

void LimitAllocatorArenas() {
  // Most work happens under the server's one lock anyway, so a few heaps suffice.
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace framechat
