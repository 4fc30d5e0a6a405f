// The RAM-base decision. Runs before the global address table is valid: it
// reads no global variable, only its arguments, its stack and constant data
// (the property names, reached relative to the code). The tree is checked
// only for its magic word; libfdt reports every other fault as a negative
// offset or a missing property, and each such case keeps the candidate.
#include "boot/ram_base.h"

#include <libfdt.h>

#include "boot/string_routines.h"

namespace {

constexpr uint32_t device_tree_magic = 0xD00DFEED;
constexpr uint32_t no_start_found = 0xFFFFFFFF;
constexpr uint32_t two_mib_mask = 0x1FFFFF;

// Tree values are big-endian and read a byte at a time: nothing about the
// tree's alignment is assumed.
uint32_t read_be32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

const unsigned char* cell_at(const void* cells, uint32_t index) {
  return static_cast<const unsigned char*>(cells) + 4 * index;
}

// Two cells: first cell high, second low; one cell: its value.
uint64_t read_cell_value(const void* cells, uint32_t count) {
  if (count == 2) {
    return uint64_t{read_be32(cells)} << 32 | read_be32(cell_at(cells, 1));
  }
  return read_be32(cells);
}

// The first cell of a root-node property; 1 when the root or the property is
// missing or the value is shorter than a cell.
uint32_t root_cell_count(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) {
    return 1;
  }
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < 4) {
    return 1;
  }
  return read_be32(value);
}

// A "device_type" of "memory". The terminator must lie inside the value, so
// that the comparison reads nothing past the property.
bool is_memory_node(const void* tree, int node) {
  int length = 0;
  const char* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &length));
  return type != nullptr && length > 0 &&
         boot_strnlen(type, static_cast<uint32_t>(length)) < static_cast<uint32_t>(length) &&
         boot_strcmp(type, "memory") == 0;
}

}  // namespace

extern "C" uint32_t ram_base_from_device_tree(uint32_t candidate, uintptr_t boot_params_pointer) {
  const void* tree = reinterpret_cast<const void*>(boot_params_pointer);
  if (tree == nullptr || read_be32(tree) != device_tree_magic) {
    return candidate;
  }
  const uint32_t a = root_cell_count(tree, "#address-cells");
  const uint32_t s = root_cell_count(tree, "#size-cells");
  if (a == 0 || a > 2 || s == 0 || s > 2) {
    return candidate;
  }
  const uint32_t n = a + s;

  // The usable range: the first entry of /chosen "tavik,usable-memory-range".
  bool have_range = false;
  uint32_t range_start = 0;
  uint64_t range_end = 0;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen >= 0) {
    int length = 0;
    const void* range = fdt_getprop(tree, chosen, "tavik,usable-memory-range", &length);
    if (range != nullptr && length >= static_cast<int>(4 * n)) {
      const uint64_t size = read_cell_value(cell_at(range, a), s);
      if (size == 0 || (a == 2 && read_be32(range) != 0)) {
        return candidate;
      }
      have_range = true;
      range_start = read_be32(cell_at(range, a - 1));
      range_end = range_start + size;
    }
  }

  int node = fdt_next_node(tree, -1, nullptr);
  if (node < 0) {
    return candidate;
  }
  uint32_t best = no_start_found;
  for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) {
      continue;
    }
    int length = 0;
    const void* cells = fdt_getprop(tree, node, "tavik,usable-memory", &length);
    if (cells == nullptr) {
      cells = fdt_getprop(tree, node, "reg", &length);
    }
    if (cells == nullptr || length < 0) {
      continue;
    }
    const uint32_t whole_cells = static_cast<uint32_t>(length) / 4;
    for (uint32_t entry = 0; entry + n <= whole_cells; entry += n) {
      const unsigned char* cell = cell_at(cells, entry);
      const uint64_t size = read_cell_value(cell_at(cell, a), s);
      if (size == 0 || (a == 2 && read_be32(cell) != 0)) {
        continue;
      }
      const uint32_t base = read_be32(cell_at(cell, a - 1));
      const uint64_t end = base + size;
      if (have_range) {
        const uint32_t lo = base > range_start ? base : range_start;
        const uint64_t hi = end < range_end ? end : range_end;
        if (lo < hi && lo < best) {
          best = lo;
        }
      } else if (base <= candidate && candidate < end) {
        return candidate;
      } else if (base < best) {
        best = base;
      }
    }
  }
  // Round up to 2 MiB; a start above the last 2 MiB boundary below 4 GiB has
  // no such boundary to round to, and keeps the candidate.
  if (best == no_start_found || best > ~two_mib_mask) {
    return candidate;
  }
  return ((best - 1) | two_mib_mask) + 1;
}
