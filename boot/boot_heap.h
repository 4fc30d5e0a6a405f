// The boot heap: a bump allocator over the 64 KiB window after the stack.
// Blocks are 8-byte aligned; a release only counts live blocks down and
// rewinds the heap to its start when none is left.
#pragma once
#include <stdint.h>

extern "C" {
// Window bounds and state; addresses are held as pointer-sized integers so
// the host build can point the window at a buffer of its own.
extern uintptr_t heap_start;
extern uintptr_t heap_end;
extern uintptr_t heap_cursor;  // 0: nothing handed out yet, read as heap_start
extern int32_t heap_live_count;

void* heap_alloc(int32_t size);
void heap_release(void* block);
}
