// The boot heap. It never touches the memory it hands out, so the window is
// given as plain numbers, including windows at the top of the address range.
#include "boot/boot_heap.h"

#include <gtest/gtest.h>

namespace {

// All bits set, so the wrap cases hold for 32-bit and 64-bit pointers alike; top - 0x7F, for
// example, ends in 0x80 and is already 8-byte aligned.
constexpr uintptr_t top = ~static_cast<uintptr_t>(0);

struct HeapState {
  uintptr_t start, end, cursor;
  int32_t live;
};

// The heap state is global and outlives a case, so a case has to set all four values or it would
// inherit the cursor and count left by the one before.
void set_heap(const HeapState& s) {
  heap_start = s.start;
  heap_end = s.end;
  heap_cursor = s.cursor;
  heap_live_count = s.live;
}

struct AllocCase {
  const char* what;
  HeapState before;
  int32_t size;
  uintptr_t block;  // 0: NULL
  uintptr_t cursor_after;
  int32_t live_after;
};

// The limit in numbers: 0x1FFF0 + 0xF = 0x1FFFF is heap_end - 1 and passes; one byte more gives
// 0x20000 and fails after the cursor has moved. In the rounding case, top - 3 plus 7 wraps to 3,
// which masks to 0, below the cursor, so even size 0 is refused.
const AllocCase alloc_cases[] = {
    {"first request starts at heap_start", {0x10000, 0x20000, 0, 0}, 24, 0x10000, 0x10018, 1},
    {"heap_start is rounded up to 8", {0x10003, 0x20000, 0, 0}, 1, 0x10008, 0x10009, 1},
    {"cursor is rounded up to 8", {0x10000, 0x20000, 0x10011, 2}, 16, 0x10018, 0x10028, 3},
    {"size 0: a live block at the rounded cursor", {0x10000, 0x20000, 0x10005, 1}, 0, 0x10008, 0x10008, 2},
    {"negative size: NULL, nothing changes", {0x10000, 0x20000, 0x10010, 1}, -1, 0, 0x10010, 1},
    {"most negative size", {0x10000, 0x20000, 0x10010, 1}, INT32_MIN, 0, 0x10010, 1},
    {"block ending one byte before heap_end", {0x10000, 0x20000, 0x1FFF0, 1}, 0xF, 0x1FFF0, 0x1FFFF, 2},
    {"block ending exactly at heap_end: NULL, cursor advanced", {0x10000, 0x20000, 0x1FFF0, 1}, 0x10, 0, 0x20000, 1},
    {"request after a refused one: refused however small", {0x10000, 0x20000, 0x20000, 1}, 0, 0, 0x20000, 1},
    {"largest size in a low window: refused, cursor advanced", {0x10000, 0x20000, 0, 0}, INT32_MAX, 0, 0x10000 + uintptr_t{INT32_MAX}, 0},
    {"sum wraps around the address range: NULL, cursor parked at the top",
     {top - 0xFFF, top - 0xF, top - 0x7F, 1}, INT32_MAX, 0, top, 1},
    {"sum wraps to a low address: still NULL",
     {top - 0xFFF, top - 0xF, top - 0x7, 1}, 0x1000, 0, top, 1},
    {"rounding wraps around the address range: NULL, cursor parked at the top",
     {top - 0xFFF, top - 0xF, top - 0x3, 1}, 0, 0, top, 1},
    {"window at the top still hands out blocks", {top - 0xFFF, top - 0xF, top - 0x7F, 1}, 0x60, top - 0x7F, top - 0x1F, 2},
};

TEST(BootHeap, AllocTableOfCases) {
  for (const AllocCase& c : alloc_cases) {
    SCOPED_TRACE(c.what);
    set_heap(c.before);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(c.size)), c.block);
    EXPECT_EQ(heap_cursor, c.cursor_after);
    EXPECT_EQ(heap_live_count, c.live_after);
    EXPECT_EQ(heap_start, c.before.start);
    EXPECT_EQ(heap_end, c.before.end);
  }
}

// One run as the decoder makes it: three blocks, three releases, and the
// heap starts over; a refused request closes the heap until the rewind.
TEST(BootHeap, ReleaseRewindsOnlyWhenNoBlockIsLive) {
  // The start is unaligned: 0x10004 rounds to 0x10008, 100 bytes end at 0x1006C, which rounds to
  // 0x10070, 0x7000 more end at 0x17070, and 3 bytes leave the cursor at 0x17073.
  set_heap({0x10004, 0x20004, 0, 0});
  const uintptr_t a = reinterpret_cast<uintptr_t>(heap_alloc(100));
  const uintptr_t b = reinterpret_cast<uintptr_t>(heap_alloc(0x7000));
  const uintptr_t c = reinterpret_cast<uintptr_t>(heap_alloc(3));
  EXPECT_EQ(a, 0x10008u);
  EXPECT_EQ(b, 0x10070u);
  EXPECT_EQ(c, 0x17070u);
  EXPECT_EQ(heap_live_count, 3);
  heap_release(reinterpret_cast<void*>(c));
  heap_release(nullptr);  // the pointer is not looked at
  EXPECT_EQ(heap_cursor, 0x17073u);
  EXPECT_EQ(heap_live_count, 1);
  EXPECT_EQ(heap_alloc(0x10000), nullptr);
  // The refused request left the cursor at 0x17078 + 0x10000 = 0x27078, past heap_end, so one byte
  // fails too although the window has room above 0x17073.
  EXPECT_EQ(heap_alloc(1), nullptr);
  EXPECT_EQ(heap_live_count, 1);
  // This releases the last live block: the count reaches 0 and the cursor returns to heap_start
  // itself, unrounded, so the next request rounds it again.
  heap_release(reinterpret_cast<void*>(a));
  EXPECT_EQ(heap_cursor, 0x10004u);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(8)), 0x10008u);

  // A wrapped request closes the heap the same way.
  set_heap({top - 0xFFF, top - 0xF, 0, 0});
  EXPECT_NE(heap_alloc(8), nullptr);
  EXPECT_EQ(heap_alloc(INT32_MAX), nullptr);
  // The cursor is parked at top, where rounding up wraps, so even an empty block is refused until
  // the one live block is released.
  EXPECT_EQ(heap_alloc(0), nullptr);
  heap_release(nullptr);
  EXPECT_EQ(heap_cursor, top - 0xFFF);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(0)), top - 0xFFF);
}

}  // namespace
