// The boot heap: a bump allocator with no free list and no block headers.
// Its whole state besides the bounds is the cursor and the live-block count,
// all zero-initialised and reached through the global address table.
#include "boot/boot_heap.h"

extern "C" {

uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_cursor;
int32_t heap_live_count;

void* heap_alloc(int32_t size) {
  if (size < 0) {
    return nullptr;
  }
  const uintptr_t cursor = heap_cursor != 0 ? heap_cursor : heap_start;
  const uintptr_t block = (cursor + 7) & ~static_cast<uintptr_t>(7);
  const uintptr_t end = block + static_cast<uint32_t>(size);
  if (block < cursor || end < block) {
    // The rounding or the sum wrapped around the address range: the block
    // would not lie past the cursor at all. Refuse it and park the cursor at
    // the top, so that like any refused request it keeps the heap closed
    // until every live block is released.
    heap_cursor = ~static_cast<uintptr_t>(0);
    return nullptr;
  }
  // The cursor moves before the test, so a refused request leaves it past
  // the window; a block ending exactly at heap_end is refused as well.
  heap_cursor = end;
  if (end > heap_end - 1) {
    return nullptr;
  }
  ++heap_live_count;
  return reinterpret_cast<void*>(block);
}

void heap_release(void*) {
  --heap_live_count;
  if (heap_live_count == 0) {
    heap_cursor = heap_start;
  }
}

}  // extern "C"
