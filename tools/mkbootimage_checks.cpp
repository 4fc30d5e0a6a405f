/*
 * Checks the two things an image is made from, the xz stream and the linked ELF file, and reports
 * each result as a string that is empty on success and otherwise describes the fault.
 * check_xz_stream() stands alone and works on raw bytes. For the linked file, parse_elf() must
 * come first: it fills a LinkedElf with sections, named symbols, relocations and a copy of the
 * file bytes. check_position_independence() and extract_image() read that, and check_image()
 * compares the extracted bytes with the symbol addresses and the payload. The xz checks stop at
 * the first fault, while the position and layout checks gather theirs, one per line.
 */
#include "tools/mkbootimage_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "boot/head/layout.h"
#include "xz/xz_internal.h"

namespace mkbootimage {
namespace {

// The CRC-32 of the .xz format, by the image decoder's own routine.
uint32_t crc32(const uint8_t* data, size_t size) {
  // The decoder's lookup table has to be filled before crc32_update() is used, so the first call
  // does it. Each call starts from 0, which makes its result independent of earlier ones.
  static bool table_built = false;
  if (!table_built) {
    crc32_build_table();
    table_built = true;
  }
  return crc32_update(data, static_cast<uint32_t>(size), 0);
}

// Assembling the value byte by byte makes it independent of the host's byte order and of
// alignment. The caller must make sure that four bytes are there.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::string hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The format's multibyte integer: 7 bits a byte, least significant first.
bool read_varint(const Bytes& b, size_t& pos, size_t end, uint64_t& value) {
  // Example: the bytes AC 02 give 0x2c + (2 << 7) = 44 + 256 = 300. pos ends up behind the last
  // byte used, so calls can be chained. Reaching end, or a ninth byte that still has its top bit
  // set, returns false.
  value = 0;
  for (int i = 0; i < 9 && pos < end; ++i) {
    const uint8_t byte = b[pos++];
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      return byte != 0 || i == 0;  // no needless trailing zero group
    }
  }
  return false;
}

}  // namespace

// Works from both ends inwards: Stream Header, then Stream Footer, whose Backward Size locates the
// Index, then the Block Header and the Index. At the end the Index's sizes are held against the
// space between header and Index and against the kernel's size.
std::string check_xz_stream(const Bytes& s, uint64_t unpacked_size) {
  static const uint8_t header_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
  constexpr size_t header_size = 12, footer_size = 12, block_header_size = 12;
  // The sum is 48 bytes. It keeps the fixed offsets read below inside the buffer and the size
  // subtraction for Backward Size from wrapping.
  if (s.size() < header_size + block_header_size + 4 + 8 + footer_size) {
    return "too short for a stream";
  }
  if (std::memcmp(s.data(), header_magic, 6) != 0) {
    return "no .xz Stream Header magic";
  }
  if (s[6] != 0x00 || s[7] != 0x01) {
    return "Stream Flags are not check type CRC32";
  }
  // The checksum covers just the two flag bytes, not the magic before them.
  if (le32(&s[8]) != crc32(&s[6], 2)) {
    return "Stream Header CRC32 does not match";
  }
  const uint8_t* footer = &s[s.size() - footer_size];
  if (footer[10] != 'Y' || footer[11] != 'Z') {
    return "the stream does not end with its Stream Footer (Stream Padding or trailing data)";
  }
  if (le32(footer) != crc32(footer + 4, 6)) {
    return "Stream Footer CRC32 does not match";
  }
  if (footer[8] != s[6] || footer[9] != s[7]) {
    return "Stream Footer flags differ from the Stream Header";
  }
  // The stored value counts four-byte units less one: 1 stands for (1 + 1) * 4 = 8 bytes. The sum
  // is done in 64 bits because a stored 0xffffffff would wrap to 0 in 32.
  const uint64_t index_size = (uint64_t{le32(footer + 4)} + 1) * 4;
  // Passing this puts index_start at 24 or later, behind the Stream Header and the 12-byte Block
  // Header, so the Index cannot overlap either.
  if (index_size > s.size() - header_size - footer_size - block_header_size) {
    return "Backward Size points outside the stream";
  }
  const size_t index_start = s.size() - footer_size - static_cast<size_t>(index_size);

  // Block Header: size byte, flags 0x01 (two filters, no size fields), the
  // ARM branch filter without properties, LZMA2 with its dictionary byte.
  const uint8_t* bh = &s[header_size];
  // The size byte uses the same kind of encoding: 12 / 4 - 1 = 2.
  if (bh[0] != block_header_size / 4 - 1) {
    return "Block Header is not 12 bytes";
  }
  if (bh[1] != 0x01) {
    return "Block Flags are not 0x01 (two filters, no size fields), got " + hex(bh[1]);
  }
  if (bh[2] != 0x07 || bh[3] != 0x00) {
    return "first filter is not the ARM branch filter";
  }
  if (bh[4] != 0x21 || bh[5] != 0x01 || bh[6] > 39) {  // the decoder takes bytes 0 to 39
    return "second filter is not LZMA2 with a valid dictionary byte";
  }
  if (bh[7] != 0x00) {
    return "Block Header Padding is not zero";
  }
  // The checksum covers the eight bytes before it. It comes after the field checks, so a stream
  // made with other filters gets the more telling message.
  if (le32(bh + 8) != crc32(bh, 8)) {
    return "Block Header CRC32 does not match";
  }

  // Index: one record, and nothing but that Block before it.
  size_t pos = index_start;
  // Serves as the end for read_varint(), so that no number can run on into the Index's own
  // checksum.
  const size_t index_crc = s.size() - footer_size - 4;
  uint64_t records = 0, unpadded = 0, uncompressed = 0;
  // Each read moves pos on, so the left-to-right order of this condition is the order of the
  // fields: indicator byte, record count, unpadded size, uncompressed size.
  if (s[pos++] != 0x00 || !read_varint(s, pos, index_crc, records) || records != 1 ||
      !read_varint(s, pos, index_crc, unpadded) || !read_varint(s, pos, index_crc, uncompressed)) {
    return "Index is not one well-formed record";
  }
  while (pos < index_crc) {
    if (s[pos++] != 0x00) {
      return "Index Padding is not zero";
    }
  }
  if (le32(&s[index_crc]) != crc32(&s[index_start], index_crc - index_start)) {
    return "Index CRC32 does not match";
  }
  const uint64_t block_area = index_start - header_size;
  // The Index records the Block's size without its padding to a multiple of four: 1001 becomes
  // (1001 + 3) & ~3 = 1004, which must be exactly the space between Stream Header and Index. A
  // second Block would make that space larger.
  if (unpadded <= block_header_size + 4 || ((unpadded + 3) & ~uint64_t{3}) != block_area) {
    return "the stream holds more than the one Block its Index records";
  }
  // The size comes from the Index alone; nothing is unpacked here.
  if (uncompressed != unpacked_size) {
    return "Index records " + std::to_string(uncompressed) + " unpacked bytes, the kernel has " +
           std::to_string(unpacked_size);
  }
  return "";
}

// ---- ELF -------------------------------------------------------------------

const ElfSection* LinkedElf::section(const std::string& name) const {
  // Returns the first match, or nullptr. The pointer leads into this object's own vector and is
  // valid only as long as that vector is unchanged.
  for (const ElfSection& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const ElfSymbol* LinkedElf::symbol(const std::string& name) const {
  // If several symbols share a name, the first in the symbol table's order wins.
  for (const ElfSymbol& s : symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

namespace {
// Numbers fixed by the ELF format for section types and for the flag of sections that occupy
// memory at run time.
constexpr uint32_t sht_progbits = 1, sht_symtab = 2, sht_rela = 4, sht_nobits = 8, sht_rel = 9;
constexpr uint32_t shf_alloc = 2;
}  // namespace

bool LinkedElf::word_at(uint32_t address, uint32_t& word) const {
  // Turns a link address into a file position through the section that holds it. Sections without
  // file bytes are passed over, so a word in zero-initialised data gives false and leaves word
  // alone. The 64-bit sums keep addresses near the top of the range from wrapping.
  for (const ElfSection& s : sections) {
    if ((s.flags & shf_alloc) && s.type != sht_nobits && address >= s.address &&
        uint64_t{address} + 4 <= uint64_t{s.address} + s.size) {
      word = le32(&file[s.offset + (address - s.address)]);
      return true;
    }
  }
  return false;
}

std::string parse_elf(const Bytes& f, LinkedElf& elf) {
  elf = LinkedElf{};
  // The copy is kept because word_at() and extract_image() later use section offsets into it.
  elf.file = f;
  // The size test comes first because the header fields read here and below lie within these 52
  // bytes.
  if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0 || f[4] != 1 || f[5] != 1 ||
      le16(&f[18]) != 40) {
    return "not a little-endian 32-bit ARM ELF file";
  }
  const uint32_t shoff = le32(&f[32]);
  const uint16_t shentsize = le16(&f[46]), shnum = le16(&f[48]), shstrndx = le16(&f[50]);
  // The last condition also refuses a file without sections, since no index is below a count of 0.
  if (shentsize != 40 || uint64_t{shoff} + uint64_t{shnum} * 40 > f.size() || shstrndx >= shnum) {
    return "ELF section headers out of bounds";
  }
  struct Raw {
    uint32_t name, type, flags, addr, offset, size, link, info, entsize;
  };
  std::vector<Raw> raw(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint8_t* h = &f[shoff + i * 40u];
    // The fields follow the section header's order except that the one at offset 32 is left out,
    // hence the jump from 28 to 36.
    raw[i] = {le32(h), le32(h + 4), le32(h + 8), le32(h + 12), le32(h + 16),
              le32(h + 20), le32(h + 24), le32(h + 28), le32(h + 36)};
    // Sections without file bytes are exempt, as their size describes memory only and may reach
    // past the end of the file.
    if (raw[i].type != sht_nobits && uint64_t{raw[i].offset} + raw[i].size > f.size()) {
      return "ELF section " + std::to_string(i) + " out of bounds";
    }
  }
  // Reads a name from a string table up to its NUL, or up to the table's end if there is none.
  auto string_at = [&](const Raw& table, uint32_t at) {
    std::string out;
    for (uint32_t i = table.offset + at; i < table.offset + table.size && f[i] != 0; ++i) {
      out += static_cast<char>(f[i]);
    }
    return out;
  };
  for (const Raw& r : raw) {
    // Sections keep the order of the section headers, because the relocation pass below uses a
    // header index to look up a name in elf.sections.
    elf.sections.push_back({string_at(raw[shstrndx], r.name), r.type, r.flags, r.addr, r.offset,
                            r.size, r.info});
  }
  std::vector<std::string> symbol_names;
  for (const Raw& r : raw) {
    if (r.type != sht_symtab || r.link >= shnum) continue;
    for (uint32_t at = r.offset; at + 16 <= r.offset + r.size; at += 16) {
      std::string name = string_at(raw[r.link], le32(&f[at]));
      // Nameless symbols are recorded here too, though not in elf.symbols: relocations refer to
      // symbols by index, and skipping one would shift all that follow.
      symbol_names.push_back(name);
      if (!name.empty()) elf.symbols.push_back({name, le32(&f[at + 4]), le32(&f[at + 8])});
    }
  }
  for (const Raw& r : raw) {
    // Relocations count only if they apply to a section loaded into memory; those for debug data,
    // for instance, do not affect the image.
    if ((r.type != sht_rel && r.type != sht_rela) || r.info >= shnum ||
        !(raw[r.info].flags & shf_alloc)) {
      continue;
    }
    // The longer entry form carries an addend as well, which is stepped over and not kept.
    const uint32_t entry = r.type == sht_rel ? 8 : 12;
    for (uint32_t at = r.offset; at + entry <= r.offset + r.size; at += entry) {
      const uint32_t info = le32(&f[at + 4]);
      // The info word packs the symbol index above an 8-bit type: 0x1502 is symbol 0x15 = 21 with
      // type 2, R_ARM_ABS32.
      const uint32_t sym = info >> 8;
      elf.relocations.push_back({le32(&f[at]), info & 0xff,
                                 sym < symbol_names.size() ? symbol_names[sym] : "?",
                                 elf.sections[r.info].name});
    }
  }
  return "";
}

// ---- position independence -------------------------------------------------

const std::vector<std::string> global_address_table_objects = {
    "payload_end",   "heap_cursor",       "payload_start",  "heap_live_count",
    "crc32_lookup",  "heap_end",          "halt_with_message", "output_base",
    "machine_type_number", "heap_start",
    // read by the device-tree library, which is built with stack protection
    "__stack_chk_guard",
};

namespace {

// Relocation types that put an absolute address into the image.
const std::map<uint32_t, const char*> absolute_relocation_types = {
    {2, "R_ARM_ABS32"},        {5, "R_ARM_ABS16"},        {6, "R_ARM_ABS12"},
    {7, "R_ARM_THM_ABS5"},     {8, "R_ARM_ABS8"},         {20, "R_ARM_COPY"},
    {21, "R_ARM_GLOB_DAT"},    {22, "R_ARM_JUMP_SLOT"},   {23, "R_ARM_RELATIVE"},
    {38, "R_ARM_TARGET1"},     {43, "R_ARM_MOVW_ABS_NC"}, {44, "R_ARM_MOVT_ABS"},
    {47, "R_ARM_THM_MOVW_ABS_NC"}, {48, "R_ARM_THM_MOVT_ABS"}, {55, "R_ARM_ABS32_NOI"},
};

// Words that hold link addresses on purpose: the start words and PE/COFF
// header, the boot loaders' table and the start path's layout words.
const char* const link_address_objects[] = {"image_start_words", "pe_coff_header",
                                            "extension_table", "head_layout_words"};

// Either test is enough: the type catches such a section under another name, and the name catches
// it when its type differs.
bool is_forbidden_section(const ElfSection& s) {
  static const char* const names[] = {".ctors", ".dtors", ".init_array", ".fini_array",
                                      ".preinit_array", ".dynamic", ".dynsym", ".dynstr",
                                      ".interp", ".hash", ".gnu.hash", ".plt", ".rel.dyn",
                                      ".rela.dyn", ".rel.plt", ".rela.plt"};
  // dynamic, dynamic symbols, constructor and destructor arrays, GNU hash
  if (s.type == 5 || s.type == 6 || s.type == 11 || (s.type >= 14 && s.type <= 16) ||
      s.type == 0x6ffffff6) {
    return true;
  }
  return std::find(std::begin(names), std::end(names), s.name) != std::end(names);
}

// Used for fault messages only. Several symbols can share one address, so their names are joined
// with slashes.
std::string names_at(const LinkedElf& elf, uint32_t value) {
  std::string out;
  for (const ElfSymbol& s : elf.symbols) {
    if (s.value == value) out += (out.empty() ? "" : "/") + s.name;
  }
  return out.empty() ? "no symbol" : out;
}

}  // namespace

// Gathers all faults instead of stopping at the first, so that one run shows everything to be
// mended.
std::string check_position_independence(const LinkedElf& elf) {
  std::string faults;
  auto fault = [&](const std::string& text) { faults += text + "\n"; };

  for (const ElfSection& s : elf.sections) {
    if (is_forbidden_section(s)) fault("constructor or dynamic section " + s.name);
  }

  std::vector<std::pair<uint32_t, uint32_t>> allowed;
  for (const char* name : link_address_objects) {
    const ElfSymbol* s = elf.symbol(name);
    if (s == nullptr) {
      fault(std::string("no symbol ") + name);
    } else {
      // The ranges are half open, and their length is the symbol's size. An object whose symbol
      // has size 0 therefore permits no relocation at all, so definitions in assembly need a size.
      allowed.push_back({s->value, s->value + s->size});
    }
  }
  for (const ElfRelocation& r : elf.relocations) {
    const auto type = absolute_relocation_types.find(r.type);
    // Types missing from the map, such as relative branches, pass unexamined. A new absolute type
    // has to be added there to be caught.
    if (type == absolute_relocation_types.end()) continue;
    const bool in_allowed = std::any_of(allowed.begin(), allowed.end(), [&](const auto& range) {
      return r.offset >= range.first && r.offset < range.second;
    });
    if (!in_allowed) {
      fault(std::string("absolute relocation ") + type->second + " at " + hex(r.offset) + " in " +
            r.section + " (to " + r.symbol + ")");
    }
  }

  const ElfSymbol* start = elf.symbol("global_address_table");
  const ElfSymbol* end = elf.symbol("global_address_table_end");
  const ElfSection* data = elf.section(".data");
  // Without these three the table cannot be walked, so the faults found so far are returned at
  // once.
  if (start == nullptr || end == nullptr || data == nullptr) {
    fault("no global_address_table or .data");
    return faults;
  }
  if (start->value != data->address) fault("global_address_table does not open .data");
  std::map<uint32_t, std::string> expected;  // address -> object
  for (const std::string& name : global_address_table_objects) {
    const ElfSymbol* s = elf.symbol(name);
    if (s == nullptr) {
      fault("no symbol " + name + " for the global_address_table");
    } else {
      // Objects are looked up by address and need distinct ones. If two shared an address, the
      // later name would replace the earlier, which would then be reported as having 0 words.
      expected[s->value] = name;
    }
  }
  std::map<std::string, int> seen;
  // Each word must be the link address of a listed object. With eleven names in the list, a table
  // that passes holds exactly eleven words, in any order. An additional global that needs a word
  // must therefore be added to the list.
  for (uint32_t at = start->value; at < end->value; at += 4) {
    uint32_t word = 0;
    if (!elf.word_at(at, word)) {
      fault("global_address_table word at " + hex(at) + " unreadable");
      continue;
    }
    const auto object = expected.find(word);
    if (object == expected.end()) {
      fault("global_address_table word at " + hex(at) + " holds " + hex(word) + " (" +
            names_at(elf, word) + "), not an expected object");
    } else {
      ++seen[object->second];
    }
  }
  for (const std::string& name : global_address_table_objects) {
    // Names without a symbol were already reported above and are not counted again.
    if (elf.symbol(name) != nullptr && seen[name] != 1) {
      fault("global_address_table holds " + std::to_string(seen[name]) + " words for " + name);
    }
  }
  return faults;
}

// ---- the image ---------------------------------------------------------------

std::string extract_image(const LinkedElf& elf, Bytes& image) {
  const ElfSymbol* end = elf.symbol("image_end");
  if (end == nullptr) return "no symbol image_end";
  // The image is linked from address 0, so image_end is also its size in bytes. Starting from
  // zeros leaves gaps between sections as zero bytes.
  image.assign(end->value, 0);
  for (const ElfSection& s : elf.sections) {
    if (!(s.flags & shf_alloc) || s.type == sht_nobits || s.size == 0) continue;
    // A loaded section must have ordinary program contents and fit below image_end. Any other type
    // with file bytes is refused rather than dropped unnoticed.
    if (s.type != sht_progbits || uint64_t{s.address} + s.size > end->value) {
      return "section " + s.name + " lies outside [0, image_end)";
    }
    // The address serves directly as the offset, which is why check_image() can use symbol values
    // as positions in the image.
    std::copy_n(&elf.file[s.offset], s.size, image.begin() + s.address);
  }
  return "";
}

std::string check_image(const LinkedElf& elf, const Bytes& image, const Bytes& payload) {
  std::string faults;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) faults += what + "\n";
  };
  // A missing symbol is noted in faults and yields 0. The early return below keeps the layout
  // checks from running on such zeros; for the later calls the noted fault is still in the result.
  auto sym = [&](const char* name) -> uint32_t {
    const ElfSymbol* s = elf.symbol(name);
    if (s == nullptr) {
      faults += std::string("no symbol ") + name + "\n";
      return 0;
    }
    return s->value;
  };
  auto word = [&](uint32_t at) -> uint32_t {
    // A position outside the image gives a marker value instead of reading past the end, so a
    // wrong table address shows up as a failed comparison.
    return uint64_t{at} + 4 <= image.size() ? le32(&image[at]) : 0xdeadbeef;
  };
  const uint32_t image_end = sym("image_end"), data_start = sym("global_address_table"),
                 payload_start = sym("payload_start"), payload_end = sym("payload_end"),
                 stack_end = sym("stack_end"), zero_init_start = sym("zero_init_start"),
                 zero_init_end = sym("zero_init_end"), head_entry = sym("head_entry"),
                 table = sym("extension_table");
  if (!faults.empty() || image.size() < 0x1000) return faults + "image too small\n";

  expect(image.size() == image_end && image_end % 0x200 == 0, "image_end is not the file size");
  // The word at 0x20 must be an ARM branch. The processor counts from eight bytes past the
  // instruction, hence 0x28: (0x1000 - 0x28) >> 2 = 0x3f6, so the word is 0xea0003f6.
  expect(head_entry == 0x1000 && word(0x20) == (0xea000000 | ((head_entry - 0x28) >> 2)),
         "the start words do not branch to head_entry at 0x1000");
  expect(word(0x2c) == image_end && word(0x38) == table && word(0x3c) == 0x40,
         "boot_image_header does not match the layout");
  // Compares the linked bytes with the payload handed to the linker, including the four length
  // bytes at its end.
  expect(payload_start % 4 == 0 && payload_end - payload_start == payload.size() &&
             std::equal(payload.begin(), payload.end(), image.begin() + payload_start),
         "the payload is not in place");
  // The word at offset 8 must give the position of the unpacked length, which fills the payload's
  // last four bytes.
  expect(table % 4 == 0 && word(table) == 6 && word(table + 8) == payload_end - 4 &&
             word(table + 24) == 0,
         "extension_table does not match the layout");
  // Rounds up to a multiple of 0x1000: a payload_end of 0x345678 gives 0x346000, and one already
  // on a boundary stays there.
  expect(data_start % 0x1000 == 0 && data_start == ((payload_end + 0xfff) & ~0xfffu),
         ".data does not start at the 4 KiB boundary after the payload");
  // .data's virtual size reaches over the boot heap after stack_end, so a
  // UEFI loader allocates the heap's RAM with the image.
  const uint32_t data_virtual = (stack_end + BOOT_HEAP_SIZE - data_start + 0x1ff) & ~0x1ffu;
  // The code part runs from 0x1000 to data_start, and the total reaches to the end of the virtual
  // data: with data_start 0x346000 and data_virtual 0x12200, the word at 0x90 must be 0x358200.
  expect(word(0x5c) == data_start - 0x1000 && word(0x60) == data_virtual &&
             word(0x70) == data_start && word(0x90) == data_start + data_virtual,
         "PE/COFF optional header sizes do not match the layout");
  // For the code section, size in memory and size in the file are the same. For .data the file
  // holds only the bytes up to image_end, and a PE loader fills the rest of the virtual size with
  // zeros. Its address and file offset must both be data_start.
  expect(word(0xf0) == data_start - 0x1000 && word(0xf8) == data_start - 0x1000 &&
             word(0x118) == data_virtual && word(0x11c) == data_start &&
             word(0x120) == image_end - data_start && word(0x124) == data_start,
         "PE/COFF section headers do not match the layout");
  // Zero-initialised data starts right where the file ends and so takes no room in it. The 0x1000
  // bytes after it are the stack, which puts the boot heap behind stack_end.
  expect(zero_init_start == image_end && zero_init_end % 8 == 0 &&
             stack_end == zero_init_end + 0x1000,
         "zero-initialised data and stack do not follow the image");
  // The ARM register for the HYP vector base has no room for the low five address bits, so a table
  // must start at a multiple of 32.
  expect(sym("kernel_entry_hyp_vectors") % 32 == 0 && sym("hyp_stub_vector_table") % 32 == 0,
         "a HYP vector table is not 32-byte aligned");
  // Both comparisons are strict, so the three labels must have different addresses.
  expect(head_entry < sym("reentry_point") && sym("reentry_point") < sym("fixup_point"),
         "reentry_point and fixup_point are out of order");
  return faults;
}

}  // namespace mkbootimage
