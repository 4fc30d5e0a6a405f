// The memory and string routines: one table of cases for the ten routines,
// then exhaustive copies against a reference and reads next to a guard page.
#include "boot/string_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/tests/guard_page.h"

namespace {

// Every case runs on a fresh 32-byte buffer holding `initial`; `result` is the
// routine's value, pointers given as an offset into the buffer (-1 for NULL).
constexpr char initial[] = "abcdefghijklmnop\x80qrstuvwxyz01234";
// The text is 16 letters, the byte 0x80 at index 16, ten letters and five digits, 32 characters in
// all, plus the NUL at index 32. The cases below rely on these positions: 's' is at 19 and '0' at
// 27.
static_assert(sizeof(initial) == 33);

// NULL is sorted out before the subtraction, which is defined only for pointers into the same
// buffer. Real results run from 0 to 32, so -1 cannot be mistaken for one.
long offset(const unsigned char* buf, const void* p) {
  return p == nullptr ? -1 : static_cast<const unsigned char*>(p) - buf;
}

// A case may change the buffer itself before it calls the routine; `buffer` must then show that
// change as well.
struct RoutineCase {
  const char* what;
  std::function<long(unsigned char*)> run;
  long result;
  // Built from a literal, so it ends at the first NUL: it holds the 32 characters before the
  // terminator and cannot express a NUL among them.
  std::string buffer;  // expected contents afterwards; empty: unchanged
};

// The expected values are exact differences, stricter than the sign that the C library promises:
// 0x80 against 0x01 must give 0x7F, where signed characters would give -129. The overlapping moves
// tell the copy direction: ten bytes moved from 0 to 1 must give "aabcdefghij", while an ascending
// byte copy would spread 'a' over all of them.
const RoutineCase routine_cases[] = {
    {"memcpy of 0 bytes writes nothing, returns dst",
     [](unsigned char* b) { return offset(b, boot_memcpy(b + 3, b + 20, 0)); }, 3, ""},
    {"memcpy of 13 bytes: a group of eight, then 4, then 1",
     [](unsigned char* b) { return offset(b, boot_memcpy(b, b + 19, 13)); }, 0,
     "stuvwxyz01234nop\x80qrstuvwxyz01234"},
    {"memcpy of 7 bytes: tail only",
     [](unsigned char* b) { return offset(b, boot_memcpy(b + 1, b + 24, 7)); }, 1,
     "axyz0123ijklmnop\x80qrstuvwxyz01234"},
    {"memmove to the same place copies nothing",
     [](unsigned char* b) { return offset(b, boot_memmove(b + 4, b + 4, 10)); }, 4, ""},
    {"memmove of 0 bytes returns dst",
     [](unsigned char* b) { return offset(b, boot_memmove(b + 9, b, 0)); }, 9, ""},
    {"memmove one byte above the source copies backwards",
     [](unsigned char* b) { return offset(b, boot_memmove(b + 1, b, 10)); }, 1,
     "aabcdefghijlmnop\x80qrstuvwxyz01234"},
    {"memmove one byte below the source copies forwards",
     [](unsigned char* b) { return offset(b, boot_memmove(b, b + 1, 10)); }, 0,
     "bcdefghijkklmnop\x80qrstuvwxyz01234"},
    {"memset stores the low byte of c",
     [](unsigned char* b) { return offset(b, boot_memset(b + 2, 0x15A, 5)); }, 2,
     "abZZZZZhijklmnop\x80qrstuvwxyz01234"},
    {"memset of 0 bytes returns s",
     [](unsigned char* b) { return offset(b, boot_memset(b + 5, 'X', 0)); }, 5, ""},
    {"memcmp of equal ranges",
     [](unsigned char* b) { return long{boot_memcmp(b, "abcdef", 6)}; }, 0, ""},
    {"memcmp of 0 bytes",
     [](unsigned char* b) { return long{boot_memcmp(b, "zz", 0)}; }, 0, ""},
    {"memcmp: difference of the first unequal pair",
     [](unsigned char* b) { return long{boot_memcmp(b, "abcz", 4)}; }, 'd' - 'z', ""},
    {"memcmp compares bytes unsigned",
     [](unsigned char* b) { return long{boot_memcmp(b + 16, "\x01", 1)}; }, 0x7F, ""},
    {"memchr finds the first match",
     [](unsigned char* b) { b[20] = 'c'; return offset(b, boot_memchr(b, 'c', 32)); }, 2,
     "abcdefghijklmnop\x80qrscuvwxyz01234"},
    {"memchr uses the low byte of c",
     [](unsigned char* b) { return offset(b, boot_memchr(b, 0x180, 32)); }, 16, ""},
    {"memchr stops after n bytes",
     [](unsigned char* b) { return offset(b, boot_memchr(b, 'e', 4)); }, -1, ""},
    {"memchr of 0 bytes",
     [](unsigned char* b) { return offset(b, boot_memchr(b, 'a', 0)); }, -1, ""},
    {"strlen",
     [](unsigned char* b) { return long(boot_strlen(reinterpret_cast<char*>(b))); }, 32, ""},
    {"strlen of the empty string",
     [](unsigned char* b) { return long(boot_strlen(reinterpret_cast<char*>(b + 32))); }, 0, ""},
    {"strnlen below the length returns max",
     [](unsigned char* b) { return long(boot_strnlen(reinterpret_cast<char*>(b), 5)); }, 5, ""},
    {"strnlen above the length stops at the NUL",
     [](unsigned char* b) { return long(boot_strnlen(reinterpret_cast<char*>(b), 100)); }, 32, ""},
    {"strcmp of equal strings",
     [](unsigned char* b) { return long{boot_strcmp(reinterpret_cast<char*>(b + 27), "01234")}; }, 0, ""},
    {"strcmp of a prefix",
     [](unsigned char* b) { return long{boot_strcmp(reinterpret_cast<char*>(b + 27), "01")}; }, '2', ""},
    {"strcmp of a longer string",
     [](unsigned char* b) { return long{boot_strcmp("01", reinterpret_cast<char*>(b + 27))}; }, -'2', ""},
    {"strcmp compares bytes unsigned",
     [](unsigned char* b) { return long{boot_strcmp(reinterpret_cast<char*>(b + 16), "\x01")}; }, 0x7F, ""},
    {"strchr finds the first match",
     [](unsigned char* b) { b[30] = 'b'; return offset(b, boot_strchr(reinterpret_cast<char*>(b), 'b')); }, 1,
     "abcdefghijklmnop\x80qrstuvwxyz012b4"},
    {"strchr with c = 0 finds the terminator",
     [](unsigned char* b) { return offset(b, boot_strchr(reinterpret_cast<char*>(b), 0)); }, 32, ""},
    {"strchr with c = 0x141 looks for 'A'",
     [](unsigned char* b) { b[7] = 'A'; return offset(b, boot_strchr(reinterpret_cast<char*>(b), 0x141)); }, 7,
     "abcdefgAijklmnop\x80qrstuvwxyz01234"},
    {"strchr: no match",
     [](unsigned char* b) { return offset(b, boot_strchr(reinterpret_cast<char*>(b), 'A')); }, -1, ""},
    {"strrchr finds the last match",
     [](unsigned char* b) { b[30] = 'b'; return offset(b, boot_strrchr(reinterpret_cast<char*>(b), 'b')); }, 30,
     "abcdefghijklmnop\x80qrstuvwxyz012b4"},
    {"strrchr with c = 0 finds the terminator",
     [](unsigned char* b) { return offset(b, boot_strrchr(reinterpret_cast<char*>(b), 0)); }, 32, ""},
    {"strrchr with c = 0x141 looks for 'A'",
     [](unsigned char* b) { b[3] = 'A'; b[9] = 'A'; return offset(b, boot_strrchr(reinterpret_cast<char*>(b), 0x141)); }, 9,
     "abcAefghiAklmnop\x80qrstuvwxyz01234"},
    {"strrchr: no match",
     [](unsigned char* b) { return offset(b, boot_strrchr(reinterpret_cast<char*>(b), 'A')); }, -1, ""},
};

TEST(StringRoutines, TableOfCases) {
  for (const RoutineCase& c : routine_cases) {
    SCOPED_TRACE(c.what);
    // 33 bytes, terminator included, so that the string routines find their end at index 32.
    unsigned char buf[sizeof(initial)];
    std::memcpy(buf, initial, sizeof(initial));
    // The routine runs here, so the buffer comparisons have to come after this line.
    EXPECT_EQ(c.run(buf), c.result);
    // The explicit length leaves the terminator out and matches the 32 characters of a case's own
    // text.
    const std::string expected = c.buffer.empty() ? std::string(initial, 32) : c.buffer;
    // Comparing by length rather than as a C string lets a NUL written into the middle show up as
    // a difference.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 32), expected);
    // The terminator lies outside the 32 compared characters; this catches a write one byte past
    // the text.
    EXPECT_EQ(buf[32], 0);
  }
}

// Every length and every placement, copies within one buffer compared with
// the C library: no byte outside the destination changes, and memcpy copies
// in strictly ascending order (a destination below an overlapping source
// comes out right).
TEST(StringRoutines, CopiesMatchTheReference) {
  constexpr size_t size = 64;
  unsigned char pattern[size];
  // 7 is odd, so the values stay distinct even where they wrap (i = 36 gives 253, i = 37 gives 4).
  // A byte copied from the wrong place therefore never looks right by chance.
  for (size_t i = 0; i < size; ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
  // Up to five groups of eight, with each possible tail of 0 to 7 bytes.
  for (size_t n = 0; n <= 40; ++n) {
    // Thirteen successive offsets cover every source alignment modulo 8, however the array itself
    // is aligned.
    for (size_t src = 0; src + n <= size && src <= 12; ++src) {
      for (size_t dst = 0; dst + n <= size; ++dst) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " src=" << src << " dst=" << dst);
        unsigned char got[size], want[size];
        std::memcpy(want, pattern, size);
        // The reference is memmove for both copies, because it is defined for overlapping ranges
        // too.
        std::memmove(want + dst, want + src, n);
        std::memcpy(got, pattern, size);
        // ASSERT rather than EXPECT: the first failing combination ends the test instead of being
        // followed by thousands of others.
        ASSERT_EQ(boot_memmove(got + dst, got + src, n), got + dst);
        // The whole buffer is compared, so stray writes before or after the destination count as
        // failures.
        ASSERT_EQ(0, std::memcmp(got, want, size));
        // With n = 10 and src = 4, the destinations 5 to 13 are left out: an ascending copy would
        // read bytes it had already overwritten. Destination 3 overlaps as well but stays in,
        // since each byte is read before it is replaced.
        if (dst <= src || dst >= src + n) {
          std::memcpy(got, pattern, size);
          ASSERT_EQ(boot_memcpy(got + dst, got + src, n), got + dst);
          ASSERT_EQ(0, std::memcmp(got, want, size));
        }
        // Both buffers start again from the pattern, as the copies above have changed them.
        std::memcpy(got, pattern, size);
        std::memcpy(want, pattern, size);
        std::memset(want + dst, 0xA5, n);
        // Only the low byte of 0x3A5 may be stored, which gives the 0xA5 of the reference.
        ASSERT_EQ(boot_memset(got + dst, 0x3A5, n), got + dst);
        ASSERT_EQ(0, std::memcmp(got, want, size));
      }
    }
  }
}

// Strings and ranges placed right before an inaccessible page: a routine
// that reads past its limit faults.
class StringReads : public GuardPage {};

TEST_F(StringReads, StopAtTheirLimit) {
  char* s = at_end("abcdef", 6);  // no NUL before the guard page
  // The limit equals the readable length, so the count has to be tested before the next byte is
  // loaded; reading s[6] would fault.
  EXPECT_EQ(boot_strnlen(s, 6), 6u);
  EXPECT_EQ(boot_strnlen(s, 3), 3u);
  // 'z' does not occur, so the search must use up all six bytes and still stop there.
  EXPECT_EQ(boot_memchr(s, 'z', 6), nullptr);
  EXPECT_EQ(boot_memcmp(s, "abcdef", 6), 0);
  // A match in the last byte shows that the search does not stop one short.
  EXPECT_EQ(boot_memchr(s, 'f', 6), s + 5);
  // The length of 3 includes the written NUL, which makes it the last readable byte.
  char* t = at_end("ab\0", 3);
  // The limit lies far beyond the page boundary; only the NUL can end this scan.
  EXPECT_EQ(boot_strnlen(t, 1000), 2u);
  EXPECT_EQ(boot_strlen(t), 2u);
  // The match is at the first byte, yet the routine must read on to the NUL to know that it is the
  // last one.
  EXPECT_EQ(boot_strrchr(t, 'a'), t);
  EXPECT_EQ(boot_strchr(t, 'x'), nullptr);
  EXPECT_EQ(boot_strcmp(t, "ab"), 0);
  EXPECT_GT(boot_strcmp(t, "a"), 0);
  // A single byte with no NUL: going on to a second one would fault.
  char* u = at_end("x", 1);
  EXPECT_EQ(boot_memcmp(u, "y", 1), 'x' - 'y');
  EXPECT_EQ(boot_strcmp(u, "y"), 'x' - 'y');  // stops at the first unequal pair
}

}  // namespace
