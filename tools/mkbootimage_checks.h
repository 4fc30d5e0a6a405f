// What the image builder checks: that xz produced the one stream layout the
// image's decoder is built for, and that the linked image is position
// independent, has the expected global address table and headers that agree
// with its layout.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mkbootimage {

using Bytes = std::vector<uint8_t>;

// Checks that stream is one .xz stream with CRC32 check, a single Block whose
// 12-byte Block Header has flags 0x01 (two filters, no size fields) with the
// ARM branch filter before LZMA2, an Index of one record and no Stream
// Padding, unpacking to unpacked_size bytes. Returns "" or the first fault.
std::string check_xz_stream(const Bytes& stream, uint64_t unpacked_size);

// The parts of the linked ELF file that the checks look at.
struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t info = 0;  // for relocation sections: the section they apply to
};
struct ElfSymbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
};
struct ElfRelocation {
  uint32_t offset = 0;  // link address of the relocated place
  uint32_t type = 0;
  std::string symbol;
  std::string section;  // the allocated section it applies to
};
struct LinkedElf {
  Bytes file;
  std::vector<ElfSection> sections;
  std::vector<ElfSymbol> symbols;
  std::vector<ElfRelocation> relocations;  // those of allocated sections

  const ElfSection* section(const std::string& name) const;
  const ElfSymbol* symbol(const std::string& name) const;
  // The word at a link address inside an allocated, loaded section.
  bool word_at(uint32_t address, uint32_t& word) const;
};

// Parses a little-endian 32-bit ARM ELF file; returns "" or the fault.
std::string parse_elf(const Bytes& file, LinkedElf& elf);

// The objects whose global_address_table words the start path adjusts.
extern const std::vector<std::string> global_address_table_objects;

// No absolute relocation outside the header words that hold link addresses
// (start words and PE/COFF header, extension_table, head_layout_words), no
// constructor or dynamic section, and a global_address_table at the start
// of .data holding exactly one word for each expected object. Returns every
// fault found, one per line; "" when there is none.
std::string check_position_independence(const LinkedElf& elf);

// The loadable bytes, [0, image_end): the file that boot loaders get.
std::string extract_image(const LinkedElf& elf, Bytes& image);

// Header fields, sizes and payload of the image against the ELF's symbols.
std::string check_image(const LinkedElf& elf, const Bytes& image, const Bytes& payload);

}  // namespace mkbootimage
