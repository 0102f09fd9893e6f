#pragma once

namespace framechat {

// Caps the allocator's per-thread heaps. With a network thread per core and the slow-work
// threads beside them, glibc would otherwise give each a heap of its own and keep the memory
// each one freed.
void LimitAllocatorArenas();

}  // namespace framechat
