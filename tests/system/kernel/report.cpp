// The sample kernel's report: what it was entered with, as key=value lines
// through semihosting, then an exit whose status says whether its own bytes
// arrived intact (0) or not (1).
//
// Runs with the MMU and caches as the image left them (off), on its own
// stack, at whatever address it was unpacked to: no pointer is stored in
// data, so the code needs no relocation.
#pragma GCC visibility push(hidden)
#include <stddef.h>
#include <stdint.h>

namespace {

struct entry_state {
  uint32_t sctlr, hsctlr, midr;
  uint32_t r0, r1, r2, cpsr, entry;
  uint32_t has_timer, cntvct_lo, cntvct_hi;
};

constexpr uint32_t semihosting_write0 = 0x04;
constexpr uint32_t semihosting_exit_extended = 0x20;
constexpr uint32_t application_exit = 0x20026;
constexpr uint32_t mode_hyp = 0x1a;

uint32_t semihosting_call(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

[[noreturn]] void exit_with_status(uint32_t status) {
  const uint32_t block[2] = {application_exit, status};
  semihosting_call(semihosting_exit_extended, block);
  for (;;) {
  }
}

// The report is gathered here and written in one call.
char report[4096];
size_t report_length;

void put(const char* text) {
  while (*text && report_length + 1 < sizeof report) report[report_length++] = *text++;
}

void put_hex(uint32_t value) {
  char digits[11] = "0x";
  for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
  digits[10] = 0;
  put(digits);
}

void put_line(const char* key, uint32_t value) {
  put(key);
  put("=");
  put_hex(value);
  put("\n");
}

void put_bit(const char* key, uint32_t word, int bit) {
  put(key);
  put((word >> bit) & 1 ? "=1\n" : "=0\n");
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Node names "memory" and "memory@...".
bool is_memory_node(const char* name) {
  const char* m = "memory";
  while (*m && *name == *m) ++name, ++m;
  return *m == 0 && (*name == 0 || *name == '@');
}

// A text property, printed only when it is a plain NUL-terminated text.
void put_text(const char* key, const uint8_t* value, uint32_t length) {
  if (length == 0 || value[length - 1] != 0) return;
  for (uint32_t i = 0; i + 1 < length; ++i)
    if (value[i] < 0x20 || value[i] > 0x7e) return;
  put(key);
  put("=");
  put(reinterpret_cast<const char*>(value));
  put("\n");
}

// The header, the root's "model", the first entry of the first memory
// node's "reg" and /chosen "bootargs" of a flattened device tree.
void report_device_tree(const uint8_t* tree) {
  const uint32_t total = be32(tree + 4);
  const uint8_t* structure = tree + be32(tree + 8);
  const char* strings = reinterpret_cast<const char*>(tree + be32(tree + 12));
  put_line("dt_totalsize", total);
  put_line("dt_version", be32(tree + 20));

  uint32_t address_cells = 2, size_cells = 1;
  bool memory_done = false;
  int depth = 0;
  const char* node = "";
  const uint8_t* p = structure;
  const uint8_t* end = tree + total;
  while (p + 4 <= end) {
    const uint32_t token = be32(p);
    p += 4;
    if (token == 1) {  // begin node
      const char* name = reinterpret_cast<const char*>(p);
      ++depth;
      if (depth == 2) node = name;
      while (p < end && *p) ++p;
      p += 4 - (reinterpret_cast<uintptr_t>(p) & 3);
    } else if (token == 2) {  // end node
      if (--depth == 1) node = "";
    } else if (token == 3) {  // property
      const uint32_t length = be32(p);
      const char* name = strings + be32(p + 4);
      const uint8_t* value = p + 8;
      p = value + ((length + 3) & ~3u);
      if (depth == 1) {
        if (same_text(name, "#address-cells") && length >= 4) address_cells = be32(value);
        if (same_text(name, "#size-cells") && length >= 4) size_cells = be32(value);
        if (same_text(name, "model")) put_text("dt_model", value, length);
      } else if (depth == 2 && same_text(node, "chosen") && same_text(name, "bootargs")) {
        put_text("dt_bootargs", value, length);
      } else if (depth == 2 && is_memory_node(node) && same_text(name, "reg") && !memory_done &&
                 address_cells >= 1 && address_cells <= 2 && size_cells >= 1 && size_cells <= 2 &&
                 length >= 4 * (address_cells + size_cells)) {
        memory_done = true;
        put_line("dt_memory_base", be32(value + 4 * (address_cells - 1)));
        put_line("dt_memory_size", be32(value + 4 * (address_cells + size_cells - 1)));
      }
    } else if (token == 4) {  // nop
    } else {
      break;  // end of the structure block, or a token this walk does not know
    }
  }
}

// ATAG_CORE opens a tag list: a size word of 2 or 5 and the tag 0x54410001.
void report_parameters(uint32_t r2) {
  if (r2 == 0 || (r2 & 7) != 0) {
    put("params=none\n");
    return;
  }
  const uint8_t* block = reinterpret_cast<const uint8_t*>(r2);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(r2);
  if (be32(block) == 0xd00dfeed) {
    put("params=dt\n");
    report_device_tree(block);
  } else if ((words[0] == 2 || words[0] == 5) && words[1] == 0x54410001) {
    put("params=tags\n");
  } else {
    put("params=other\n");
  }
}

}  // namespace

extern "C" {
extern const uint8_t sample_kernel_start[];
extern const uint8_t sample_kernel_end[];
extern const uint32_t sample_kernel_checksum;
uint32_t sample_kernel_sum(const uint32_t* words, size_t count, size_t skip);
[[noreturn]] void report_entry_state(const entry_state* state);
}

// FNV-1a over little-endian words, the word at index skip taken as 0; the
// build computes the same over the binary and writes it into that word.
uint32_t sample_kernel_sum(const uint32_t* words, size_t count, size_t skip) {
  uint32_t hash = 0x811c9dc5;
  for (size_t i = 0; i < count; ++i) hash = (hash ^ (i == skip ? 0 : words[i])) * 0x01000193;
  return hash;
}

void report_entry_state(const entry_state* s) {
  put("sample_kernel=1\n");
  put_line("entry", s->entry);
  put_line("r0", s->r0);
  put_line("r1", s->r1);
  put_line("r2", s->r2);
  put_line("cpsr", s->cpsr);
  put_line("mode", s->cpsr & 0x1f);
  put_bit("mask_a", s->cpsr, 8);
  put_bit("mask_i", s->cpsr, 7);
  put_bit("mask_f", s->cpsr, 6);
  put_line("sctlr", s->sctlr);
  put_bit("sctlr_m", s->sctlr, 0);
  put_bit("sctlr_c", s->sctlr, 2);
  put_bit("sctlr_i", s->sctlr, 12);
  if ((s->cpsr & 0x1f) == mode_hyp) {
    put_line("hsctlr", s->hsctlr);
    put_bit("hsctlr_m", s->hsctlr, 0);
    put_bit("hsctlr_c", s->hsctlr, 2);
  }
  put_line("midr", s->midr);
  if (s->has_timer) {
    put_line("cntvct_hi", s->cntvct_hi);
    put_line("cntvct_lo", s->cntvct_lo);
  }

  const size_t size = sample_kernel_end - sample_kernel_start;
  const uint32_t* words = reinterpret_cast<const uint32_t*>(sample_kernel_start);
  const size_t skip = reinterpret_cast<const uint8_t*>(&sample_kernel_checksum) - sample_kernel_start;
  const bool intact = sample_kernel_sum(words, size / 4, skip / 4) == sample_kernel_checksum;
  put_line("size", size);
  put(intact ? "checksum=ok\n" : "checksum=bad\n");

  report_parameters(s->r2);
  put("report_end=1\n");
  semihosting_call(semihosting_write0, report);
  exit_with_status(intact ? 0 : 1);
}
