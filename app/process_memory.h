#pragma once

namespace framechat {

// Caps the allocator's per-thread heaps. With a thread per connection, glibc would otherwise
// give dozens of threads a heap of their own and keep the memory each one freed.
void LimitAllocatorArenas();

}  // namespace framechat
