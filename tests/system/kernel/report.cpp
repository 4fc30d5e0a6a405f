// The sample kernel's report: what it was entered with, as key=value lines
// through semihosting, then an exit whose status says whether its own bytes
// arrived intact (0) or not (1). After a UEFI start (r1 = 0xffffffff and a
// device tree naming the UEFI system table) it adds what the tree, the
// system table and its configuration tables hold, and the command register
// of each PCI-to-PCI bridge on bus 0 of the tree's PCIe host bridge.
//
// Runs with the MMU and caches as the image left them (off), on its own
// stack, at whatever address it was unpacked to: no pointer is stored in
// initialised data, so the code needs no relocation. With the MMU off a
// read outside RAM may fault or hang, so everything that the UEFI part
// follows a pointer to must lie inside the RAM that the tree's memory nodes
// describe.
#pragma GCC visibility push(hidden)
#include <stddef.h>
#include <stdint.h>

#include "tests/harness/semihosting.h"

namespace {

struct entry_state {
  uint32_t sctlr, hsctlr, midr;
  uint32_t r0, r1, r2, cpsr, entry;
  uint32_t has_timer, cntvct_lo, cntvct_hi;
};

constexpr uint32_t mode_hyp = 0x1a;
constexpr uint32_t status_report_overflow = 2;

// The report is gathered here and written in one call. Text that does not
// fit is never cut silently: once a text does not fit whole, nothing more
// is added and the report ends with "report_overflow=1" instead of
// "report_end=1", and the exit status says so.
char report[8192];
size_t report_length;
bool report_full;

void put(const char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  if (report_full || report_length + length + 1 > sizeof report) {
    report_full = true;
    return;
  }
  for (size_t i = 0; i < length; ++i) report[report_length++] = text[i];
}

void put_hex(uint32_t value) {
  char digits[11] = "0x";
  for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
  digits[10] = 0;
  put(digits);
}

void put_hex64(uint64_t value) {
  put_hex(uint32_t(value >> 32));
  char digits[9];
  for (int i = 0; i < 8; ++i) digits[i] = "0123456789abcdef"[(uint32_t(value) >> (28 - 4 * i)) & 0xf];
  digits[8] = 0;
  put(digits);
}

void put_line(const char* key, uint32_t value) {
  put(key);
  put("=");
  put_hex(value);
  put("\n");
}

void put_word(const char* key, const char* word) {
  put(key);
  put("=");
  put(word);
  put("\n");
}

void put_bit(const char* key, uint32_t word, int bit) {
  put(key);
  put((word >> bit) & 1 ? "=1\n" : "=0\n");
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

uint64_t le64(const uint8_t* p) { return uint64_t(le32(p + 4)) << 32 | le32(p); }

bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Node names that begin with prefix.
bool starts_with(const char* name, const char* prefix) {
  while (*prefix && *name == *prefix) ++name, ++prefix;
  return *prefix == 0;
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

// ---- the device tree ----------------------------------------------------------

// The /chosen properties that a UEFI start adds, in this order; the
// report's keys are "dt_" and the name with "tavik," dropped and "-"
// written as "_".
constexpr int chosen_count = 5;
constexpr char chosen_names[chosen_count][28] = {
    "tavik,uefi-system-table", "tavik,uefi-mmap-start", "tavik,uefi-mmap-size",
    "tavik,uefi-mmap-desc-size", "tavik,uefi-mmap-desc-ver"};
constexpr uint32_t chosen_lengths[chosen_count] = {8, 8, 4, 4, 4};
enum { system_table_property, mmap_start_property, mmap_size_property, desc_size_property,
       desc_version_property };

constexpr int max_ram_ranges = 8;

struct tree_facts {
  bool present;
  // The reg entries of every memory node (the first max_ram_ranges).
  int ram_count;
  uint64_t ram_base[max_ram_ranges], ram_size[max_ram_ranges];
  bool chosen_found[chosen_count];
  uint64_t chosen_value[chosen_count];  // only when the length is the expected one
  bool chosen_length_ok[chosen_count];
  // The first "reg" entry of a root node named "pcie@...": the PCIe host
  // bridge's configuration space (ECAM).
  bool ecam_found;
  uint64_t ecam_base, ecam_size;
};

tree_facts tree;  // zero-initialised data, cleared at the entry

uint64_t cells_value(const uint8_t* p, uint32_t cells) {
  return cells == 2 ? be64(p) : be32(p);
}

void put_chosen_key(int index) {
  put("dt_");
  for (const char* c = chosen_names[index] + 6; *c; ++c) {
    const char one[2] = {*c == '-' ? '_' : *c, 0};
    put(one);
  }
}

// The header, the root's "model", the first entry of the first memory
// node's "reg", the number of memory reservations and /chosen "bootargs";
// remembers every memory node's "reg" entries and the UEFI properties of
// /chosen.
void report_device_tree(const uint8_t* blob) {
  const uint32_t total = be32(blob + 4);
  const uint8_t* structure = blob + be32(blob + 8);
  const char* strings = reinterpret_cast<const char*>(blob + be32(blob + 12));
  put_line("dt_totalsize", total);
  put_line("dt_version", be32(blob + 20));
  tree.present = true;

  // The reservation block: 16-byte entries up to one of address and size 0.
  uint32_t reservations = 0;
  for (uint32_t at = be32(blob + 16); at + 16 <= total; at += 16) {
    if (be64(blob + at) == 0 && be64(blob + at + 8) == 0) break;
    ++reservations;
  }
  put_line("dt_memreserve_count", reservations);

  uint32_t address_cells = 2, size_cells = 1;
  bool memory_done = false;
  int depth = 0;
  const char* node = "";
  const uint8_t* p = structure;
  const uint8_t* end = blob + total;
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
      } else if (depth == 2 && same_text(node, "chosen")) {
        if (same_text(name, "bootargs")) put_text("dt_bootargs", value, length);
        for (int i = 0; i < chosen_count; ++i) {
          if (!same_text(name, chosen_names[i])) continue;
          tree.chosen_found[i] = true;
          tree.chosen_length_ok[i] = length == chosen_lengths[i];
          if (tree.chosen_length_ok[i]) tree.chosen_value[i] = length == 8 ? be64(value) : be32(value);
        }
      } else if (depth == 2 && starts_with(node, "pcie@") && same_text(name, "reg") && !tree.ecam_found &&
                 address_cells >= 1 && address_cells <= 2 && size_cells >= 1 && size_cells <= 2 &&
                 length >= 4 * (address_cells + size_cells)) {
        tree.ecam_found = true;
        tree.ecam_base = cells_value(value, address_cells);
        tree.ecam_size = cells_value(value + 4 * address_cells, size_cells);
      } else if (depth == 2 && is_memory_node(node) && same_text(name, "reg") &&
                 address_cells >= 1 && address_cells <= 2 && size_cells >= 1 && size_cells <= 2) {
        const uint32_t entry_size = 4 * (address_cells + size_cells);
        for (uint32_t at = 0; at + entry_size <= length; at += entry_size) {
          const uint64_t base = cells_value(value + at, address_cells);
          const uint64_t size = cells_value(value + at + 4 * address_cells, size_cells);
          if (!memory_done) {
            memory_done = true;
            put_line("dt_memory_base", uint32_t(base));
            put_line("dt_memory_size", uint32_t(size));
          }
          if (tree.ram_count < max_ram_ranges) {
            tree.ram_base[tree.ram_count] = base;
            tree.ram_size[tree.ram_count] = size;
            ++tree.ram_count;
          }
        }
      }
    } else if (token == 4) {  // nop
    } else {
      break;  // end of the structure block, or a token this walk does not know
    }
  }

  for (int i = 0; i < chosen_count; ++i) {
    if (!tree.chosen_found[i]) continue;
    put_chosen_key(i);
    if (!tree.chosen_length_ok[i]) {
      put("=bad_length\n");
    } else if (chosen_lengths[i] == 8) {
      put("=");
      put_hex64(tree.chosen_value[i]);
      put("\n");
    } else {
      put("=");
      put_hex(uint32_t(tree.chosen_value[i]));
      put("\n");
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

// ---- the UEFI tables ----------------------------------------------------------
//
// Layouts on a 32-bit machine, from the UEFI specification: the system
// table's NumberOfTableEntries at 64 and ConfigurationTable at 68;
// configuration-table entries of 20 bytes (GUID, VendorTable); memory
// descriptors with Type at 0, PhysicalStart at 8, VirtualStart at 16,
// NumberOfPages at 24 and Attribute at 32, the descriptor size apart.

constexpr uint64_t system_table_signature = 0x5453595320494249;  // "IBI SYST"
constexpr uint32_t system_table_size = 72;
constexpr uint32_t config_entry_size = 20;
constexpr uint32_t descriptor_min_size = 40;
constexpr uint64_t memory_runtime = uint64_t(1) << 63;
constexpr uint32_t boot_map_header = 24;

struct memory_map {
  uint64_t start;
  uint32_t size, descriptor_size;
};

bool in_ram(uint64_t address, uint64_t size) {
  for (int i = 0; i < tree.ram_count; ++i) {
    const uint64_t base = tree.ram_base[i], ram = tree.ram_size[i];
    if (address >= base && size <= ram && address - base <= ram - size) return true;
  }
  return false;
}

const uint8_t* at(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(uintptr_t(address));
}

// The physical address of a pointer that the firmware may have turned into
// a virtual one: inside a runtime region's virtual range it is moved to the
// region's physical range; any other value is taken as it is.
uint64_t physical(const memory_map& map, uint64_t pointer) {
  for (uint32_t off = 0; off + map.descriptor_size <= map.size; off += map.descriptor_size) {
    const uint8_t* d = at(map.start + off);
    if (!(le64(d + 32) & memory_runtime)) continue;
    const uint64_t virt = le64(d + 16), bytes = le64(d + 24) << 12;
    if (virt != ~uint64_t(0) && pointer >= virt && pointer - virt < bytes)
      return pointer - virt + le64(d + 8);
  }
  return pointer;
}

void guid_text(const uint8_t* g, char* text) {
  const char* hex = "0123456789abcdef";
  // The first three fields are little-endian numbers, the last eight bytes
  // are written in order.
  static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  int n = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = hex[g[order[i]] >> 4];
    text[n++] = hex[g[order[i]] & 0xf];
  }
  text[n] = 0;
}

void report_memreserve(uint64_t table) {
  put_line("uefi_memreserve", uint32_t(table));
  if (!in_ram(table, 16)) {
    put("uefi_error=memory-reservation record outside RAM\n");
    return;
  }
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero = zero && at(table)[i] == 0;
  put_word("uefi_memreserve_record", zero ? "zero" : "not_zero");
}

void report_cpu_state(uint64_t table) {
  put_line("uefi_cpu_state", uint32_t(table));
  if (!in_ram(table, 16)) {
    put("uefi_error=processor state record outside RAM\n");
    return;
  }
  put_line("uefi_cpu_entry_cpsr", le32(at(table)));
  put_line("uefi_cpu_entry_control", le32(at(table) + 4));
  put_line("uefi_cpu_exit_cpsr", le32(at(table) + 8));
  put_line("uefi_cpu_exit_control", le32(at(table) + 12));
}

// ---- the optional records ----------------------------------------------------

// CRC-32 (the reflected polynomial 0xedb88320, as zlib's crc32), a bit at a
// time: small, and fast enough for the few KiB of a test's RAM disk.
uint32_t crc32_of(const uint8_t* bytes, uint32_t size) {
  uint32_t crc = 0xffffffff;
  for (uint32_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// The initial RAM disk's record: base and size, and the CRC-32 of the bytes
// it names.
void report_initrd(uint64_t table) {
  put_line("uefi_initrd", uint32_t(table));
  if (!in_ram(table, 8)) {
    put("uefi_error=initrd record outside RAM\n");
    return;
  }
  const uint32_t base = le32(at(table)), size = le32(at(table) + 4);
  put_line("uefi_initrd_base", base);
  put_line("uefi_initrd_size", size);
  if (!in_ram(base, size)) {
    put("uefi_error=initrd outside RAM\n");
    return;
  }
  put_line("uefi_initrd_crc", crc32_of(at(base), size));
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The memory-map descriptor that holds address, as "TYPE START PAGES".
void put_region_of(const char* key, const memory_map& map, uint64_t address) {
  for (uint32_t off = 0; off + map.descriptor_size <= map.size; off += map.descriptor_size) {
    const uint8_t* d = at(map.start + off);
    const uint64_t start = le64(d + 8), bytes = le64(d + 24) << 12;
    if (address < start || address - start >= bytes) continue;
    put(key);
    put("=");
    put_hex(le32(d));
    put(" ");
    put_hex64(start);
    put(" ");
    put_hex64(le64(d + 24));
    put("\n");
    return;
  }
  put(key);
  put("=none\n");
}

// The screen record: every field, and the memory-map region that holds the
// frame buffer.
void report_screen(uint64_t table, const memory_map& map) {
  put_line("uefi_screen", uint32_t(table));
  if (!in_ram(table, 64)) {
    put("uefi_error=screen record outside RAM\n");
    return;
  }
  const uint8_t* r = at(table);
  put_line("uefi_screen_type", r[0x0f]);
  put_line("uefi_screen_width", le16(r + 0x12));
  put_line("uefi_screen_height", le16(r + 0x14));
  put_line("uefi_screen_depth", le16(r + 0x16));
  put_line("uefi_screen_base", le32(r + 0x18));
  put_line("uefi_screen_size", le32(r + 0x1c));
  put_line("uefi_screen_line_length", le16(r + 0x24));
  put_line("uefi_screen_red", uint32_t(r[0x26]) << 8 | r[0x27]);  // size, position
  put_line("uefi_screen_green", uint32_t(r[0x28]) << 8 | r[0x29]);
  put_line("uefi_screen_blue", uint32_t(r[0x2a]) << 8 | r[0x2b]);
  put_line("uefi_screen_reserved", uint32_t(r[0x2c]) << 8 | r[0x2d]);
  put_line("uefi_screen_word_32", le16(r + 0x32));
  put_line("uefi_screen_flags", le32(r + 0x36));
  put_line("uefi_screen_base_high", le32(r + 0x3a));
  // Every byte without a field of its own is 0.
  static constexpr uint8_t fields[][2] = {{0x0f, 1},  {0x12, 14}, {0x24, 10}, {0x32, 2}, {0x36, 8}};
  bool other_zero = true;
  for (uint32_t i = 0; i < 64; ++i) {
    bool in_field = false;
    for (const auto& f : fields) in_field = in_field || (i >= f[0] && i < uint32_t(f[0] + f[1]));
    if (!in_field && r[i] != 0) other_zero = false;
  }
  put_word("uefi_screen_other_bytes", other_zero ? "zero" : "not_zero");
  put_region_of("uefi_screen_region", map, le32(r + 0x18));
}

// The random seed record: its size, and whether the seed has a byte that is
// not 0.
void report_seed(uint64_t table) {
  put_line("uefi_seed", uint32_t(table));
  if (!in_ram(table, 4) || !in_ram(table + 4, le32(at(table)))) {
    put("uefi_error=random seed record outside RAM\n");
    return;
  }
  const uint32_t size = le32(at(table));
  put_line("uefi_seed_size", size);
  bool zero = true;
  for (uint32_t i = 0; i < size; ++i) zero = zero && at(table)[4 + i] == 0;
  put_word("uefi_seed_bytes", zero ? "zero" : "not_zero");
}

// Crypto-agile events (TCG_PCR_EVENT2): the digest sizes come from the
// Spec ID event that opens the log (TCG_PCR_EVENT layout, its algorithm
// list at offset 60).
constexpr int max_algorithms = 8;
constexpr uint32_t ev_no_action = 3, ev_event_tag = 6;

struct spec_id {
  bool ok;
  uint32_t count;
  uint16_t id[max_algorithms], size[max_algorithms];
};

spec_id read_spec_id(const uint8_t* log, uint32_t length) {
  spec_id spec;  // the lists are read only up to count
  spec.ok = false;
  spec.count = 0;
  static constexpr char signature[16] = "Spec ID Event03";
  if (length < 60 || le32(log) != 0 || le32(log + 4) != ev_no_action) return spec;
  for (int i = 0; i < 16; ++i)
    if (log[32 + i] != uint8_t(signature[i])) return spec;
  spec.count = le32(log + 56);
  if (spec.count == 0 || spec.count > max_algorithms || 60 + 4 * spec.count > length) return spec;
  for (uint32_t i = 0; i < spec.count; ++i) {
    spec.id[i] = le16(log + 60 + 4 * i);
    spec.size[i] = le16(log + 62 + 4 * i);
  }
  spec.ok = true;
  return spec;
}

constexpr uint16_t tpm_alg_sha256 = 0x000b;

// The size of the event at e with room bytes left, or 0 when it does not
// parse or does not fit; *data is where its event data begin, *sha256
// where its SHA-256 digest is (0: it has none).
uint32_t agile_event_size(const spec_id& spec, const uint8_t* e, uint32_t room, uint32_t* data,
                          uint32_t* sha256) {
  *sha256 = 0;
  if (room < 12) return 0;
  const uint32_t digests = le32(e + 8);
  if (digests > max_algorithms) return 0;
  uint32_t offset = 12;
  for (uint32_t d = 0; d < digests; ++d) {
    if (offset + 2 > room) return 0;
    const uint16_t id = le16(e + offset);
    uint32_t size = 0xffffffff;
    for (uint32_t i = 0; i < spec.count; ++i)
      if (spec.id[i] == id) size = spec.size[i];
    if (size == 0xffffffff) return 0;
    if (id == tpm_alg_sha256 && size == 32) *sha256 = offset + 2;
    offset += 2 + size;
  }
  if (offset + 4 > room) return 0;
  const uint32_t data_size = le32(e + offset);
  if (data_size > room - offset - 4) return 0;
  *data = offset + 4;
  return offset + 4 + data_size;
}

// Walks up to count events in bytes bytes; prints every EV_EVENT_TAG event
// as "KEY_tag=TAG PCR SHA256" (the tag is the first word of its data, and
// SHA256 the first 8 bytes of its SHA-256 digest, "none" without one), then
// the number of events walked as KEY_count.
void report_agile_events(const char* key, const spec_id& spec, const uint8_t* events, uint32_t bytes,
                         uint32_t count) {
  uint32_t walked = 0, offset = 0;
  while (walked < count && offset < bytes) {
    const uint8_t* e = events + offset;
    uint32_t data = 0, sha256 = 0;
    const uint32_t size = agile_event_size(spec, e, bytes - offset, &data, &sha256);
    if (size == 0) break;
    if (le32(e + 4) == ev_event_tag) {
      put(key);
      put("_tag=");
      put_hex(size - data >= 4 ? le32(e + data) : 0);
      put(" ");
      put_hex(le32(e));
      if (sha256 == 0) {
        put(" none\n");
      } else {
        char digits[18];
        digits[0] = ' ';
        for (int i = 0; i < 8; ++i) {
          digits[1 + 2 * i] = "0123456789abcdef"[e[sha256 + i] >> 4];
          digits[2 + 2 * i] = "0123456789abcdef"[e[sha256 + i] & 0xf];
        }
        digits[17] = 0;
        put(digits);
        put("\n");
      }
    }
    offset += size;
    ++walked;
  }
  put(key);
  put("_count=");
  put_hex(walked);
  put("\n");
}

// The event log record: its header, the events of the copied log (after the
// Spec ID event), and those of the firmware's final-events table.
void report_event_log(uint64_t table, uint64_t final_events) {
  put_line("uefi_event_log", uint32_t(table));
  if (!in_ram(table, 9) || !in_ram(table + 9, le32(at(table)))) {
    put("uefi_error=event log record outside RAM\n");
    return;
  }
  const uint8_t* r = at(table);
  const uint32_t size = le32(r);
  put_line("uefi_event_log_size", size);
  put_line("uefi_event_log_final_bytes", le32(r + 4));
  put_line("uefi_event_log_version", r[8]);
  if (r[8] != 2) return;
  const spec_id spec = read_spec_id(r + 9, size);
  put_word("uefi_event_log_spec_id", spec.ok ? "ok" : "bad");
  if (!spec.ok) return;
  const uint32_t first = 32 + le32(r + 9 + 28);
  if (first > size) return;
  report_agile_events("uefi_event_log", spec, r + 9 + first, size - first, 0xffffffff);

  // The final-events table: u64 version, u64 number of events, the events.
  if (final_events == 0) {
    put("uefi_final_events=none\n");
    return;
  }
  put_line("uefi_final_events", uint32_t(final_events));
  constexpr uint32_t final_room = 0x10000;  // more than a test's events take
  if (!in_ram(final_events, 16 + final_room)) {
    put("uefi_error=final-events table outside RAM\n");
    return;
  }
  const uint8_t* f = at(final_events);
  put_line("uefi_final_events_number", le32(f + 8));
  report_agile_events("uefi_final_events", spec, f + 16, final_room, le32(f + 8));
}

// ---- PCI ---------------------------------------------------------------------

// Bus 0 of the host bridge's ECAM window: every PCI-to-PCI bridge (class
// 0x0604) at function 0, as "pci_bridge=DEVICE COMMAND", the command
// register read from configuration space.
void report_pci() {
  if (!tree.ecam_found) {
    put("pci_ecam=none\n");
    return;
  }
  put_line("pci_ecam", uint32_t(tree.ecam_base));
  if (tree.ecam_base > 0xffffffff || tree.ecam_size < 0x100000 || tree.ecam_base + 0x100000 > 0x100000000) {
    put("pci_ecam_usable=0\n");
    return;
  }
  for (uint32_t device = 0; device < 32; ++device) {
    const volatile uint32_t* config =
        reinterpret_cast<const volatile uint32_t*>(uintptr_t(tree.ecam_base) + (device << 15));
    if ((config[0] & 0xffff) == 0xffff) continue;  // no function 0 here
    if (config[2] >> 16 != 0x0604) continue;
    put("pci_bridge=");
    put_hex(device);
    put(" ");
    put_hex(config[1] & 0xffff);
    put("\n");
  }
}

// The boot memory map's record: its fields, and whether the tree's
// memory-map values name this record's descriptors.
void report_boot_memory_map(uint64_t table) {
  put_line("uefi_mmap_table", uint32_t(table));
  if (!in_ram(table, boot_map_header)) {
    put("uefi_error=boot memory map record outside RAM\n");
    return;
  }
  const uint8_t* r = at(table);
  put_line("uefi_mmap_record_map_size", le32(r));
  put_line("uefi_mmap_record_desc_size", le32(r + 4));
  put_line("uefi_mmap_record_desc_ver", le32(r + 8));
  put_line("uefi_mmap_record_map_key", le32(r + 12));
  put_line("uefi_mmap_record_buffer_size", le32(r + 16));
  const bool start_ok = tree.chosen_length_ok[mmap_start_property] &&
                        tree.chosen_value[mmap_start_property] == table + boot_map_header;
  put_word("uefi_mmap_start_check", start_ok ? "ok" : "mismatch");
  const bool sizes_ok = tree.chosen_length_ok[mmap_size_property] &&
                        tree.chosen_length_ok[desc_size_property] &&
                        tree.chosen_length_ok[desc_version_property] &&
                        le32(r) == tree.chosen_value[mmap_size_property] &&
                        le32(r + 4) == tree.chosen_value[desc_size_property] &&
                        le32(r + 8) == tree.chosen_value[desc_version_property] &&
                        le32(r) <= le32(r + 16);
  put_word("uefi_mmap_sizes_check", sizes_ok ? "ok" : "mismatch");
}

void report_uefi() {
  put("uefi=1\n");
  if (!tree.present || !tree.chosen_found[system_table_property]) {
    put("uefi_system_table=none\n");
    return;
  }
  if (tree.ram_count == 0) {
    put("uefi_error=no memory node in the device tree\n");
    return;
  }
  for (int i = 0; i < chosen_count; ++i) {
    if (!tree.chosen_length_ok[i]) {
      put("uefi_error=a UEFI property of /chosen is missing or has a wrong length\n");
      return;
    }
  }

  // The final memory map that the tree names, and its runtime regions.
  const memory_map map = {tree.chosen_value[mmap_start_property],
                          uint32_t(tree.chosen_value[mmap_size_property]),
                          uint32_t(tree.chosen_value[desc_size_property])};
  if (map.descriptor_size < descriptor_min_size || !in_ram(map.start, map.size)) {
    put("uefi_error=memory map outside RAM or descriptor size too small\n");
    return;
  }
  uint32_t runtime = 0;
  for (uint32_t off = 0; off + map.descriptor_size <= map.size; off += map.descriptor_size) {
    const uint8_t* d = at(map.start + off);
    if (!(le64(d + 32) & memory_runtime)) continue;
    ++runtime;
    put("uefi_runtime=");
    put_hex(le32(d));
    put(" ");
    put_hex64(le64(d + 8));
    put(" ");
    put_hex64(le64(d + 16));
    put(" ");
    put_hex64(le64(d + 24));
    put("\n");
  }
  put_line("uefi_runtime_count", runtime);

  // The system table and its configuration tables.
  const uint64_t system_table = tree.chosen_value[system_table_property];
  if (!in_ram(system_table, system_table_size)) {
    put("uefi_error=system table outside RAM\n");
    return;
  }
  const uint8_t* st = at(system_table);
  put_word("uefi_system_table_signature", le64(st) == system_table_signature ? "ok" : "bad");
  if (le64(st) != system_table_signature) return;
  const uint32_t count = le32(st + 64);
  const uint32_t pointer = le32(st + 68);
  const uint64_t tables = physical(map, pointer);
  put_line("uefi_config_count", count);
  put_line("uefi_config_pointer", pointer);
  put_line("uefi_config_table", uint32_t(tables));
  if (!in_ram(tables, uint64_t(count) * config_entry_size)) {
    put("uefi_error=configuration table outside RAM\n");
    return;
  }
  uint64_t memreserve = 0, cpu_state = 0, boot_map = 0;
  uint64_t initrd = 0, screen = 0, seed = 0, event_log = 0, final_events = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = at(tables + i * config_entry_size);
    char guid[37];
    guid_text(entry, guid);
    const uint64_t vendor = physical(map, le32(entry + 16));
    put("uefi_config=");
    put(guid);
    put(" ");
    put_hex(uint32_t(vendor));
    put("\n");
    // The first entry under each GUID counts, as for a lookup by GUID.
    if (!memreserve && same_text(guid, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")) memreserve = vendor;
    if (!cpu_state && same_text(guid, "ef79e4aa-3c3d-4989-b902-07a943e550d2")) cpu_state = vendor;
    if (!boot_map && same_text(guid, "800f683f-d08b-423a-a293-965c3c6fe2b4")) boot_map = vendor;
    if (!initrd && same_text(guid, "5568e427-68fc-4f3d-ac74-ca555231cc68")) initrd = vendor;
    if (!screen && same_text(guid, "e03fc20a-85dc-406e-b90e-4ab502371d95")) screen = vendor;
    if (!seed && same_text(guid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")) seed = vendor;
    if (!event_log && same_text(guid, "b7799cb0-eca2-4943-9667-1fae07b747fa")) event_log = vendor;
    if (!final_events && same_text(guid, "1e2ed096-30e2-4254-bd89-863bbef82325")) final_events = vendor;
  }
  if (memreserve) report_memreserve(memreserve); else put("uefi_memreserve=none\n");
  if (cpu_state) report_cpu_state(cpu_state); else put("uefi_cpu_state=none\n");
  if (boot_map) report_boot_memory_map(boot_map); else put("uefi_mmap_table=none\n");
  if (initrd) report_initrd(initrd); else put("uefi_initrd=none\n");
  if (screen) report_screen(screen, map); else put("uefi_screen=none\n");
  if (seed) report_seed(seed); else put("uefi_seed=none\n");
  if (event_log) report_event_log(event_log, final_events); else put("uefi_event_log=none\n");
  report_pci();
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
    uint32_t frequency;
    asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(frequency));  // CNTFRQ
    put_line("cntfrq", frequency);
  }

  const size_t size = sample_kernel_end - sample_kernel_start;
  const uint32_t* words = reinterpret_cast<const uint32_t*>(sample_kernel_start);
  const size_t skip = reinterpret_cast<const uint8_t*>(&sample_kernel_checksum) - sample_kernel_start;
  const bool intact = sample_kernel_sum(words, size / 4, skip / 4) == sample_kernel_checksum;
  put_line("size", size);
  put(intact ? "checksum=ok\n" : "checksum=bad\n");

  report_parameters(s->r2);
  if (s->r1 == 0xffffffff) report_uefi();
  put("report_end=1\n");
  report[report_length] = 0;
  semihosting::write(report);
  if (report_full) {
    semihosting::write("\nreport_overflow=1\n");
    semihosting::exit_with_status(status_report_overflow);
  }
  semihosting::exit_with_status(intact ? 0 : 1);
}
