// A built image read the way its readers read it: the processor at the start
// words, a boot loader through boot_image_header and the extension table, a
// PE loader through the DOS and PE/COFF headers; then the payload and the
// memory plan behind the file against the linked ELF's symbols.
#include <gtest/gtest.h>
#include <lzma.h>

#include "tools/mkbootimage_checks.h"
#include "tools/tests/test_support.h"

namespace {

using namespace test_support;

constexpr uint32_t kernel_bss = 372392;

class ImageLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("layout");
    kernel_ = random_bytes(150001, 5);  // odd length: the payload still ends aligned
    const RunResult r = make_image(dir_->path, kernel_, {"--kernel-bss", std::to_string(kernel_bss)});
    ASSERT_EQ(r.status, 0) << r.output;
    image_ = read_file(dir_->path / "image");
    ASSERT_EQ(mkbootimage::parse_elf(read_file(dir_->path / "image.elf"), elf_), "");
  }
  static void TearDownTestSuite() { delete dir_; }

  static uint32_t sym(const char* name) {
    const mkbootimage::ElfSymbol* s = elf_.symbol(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->value : 0;
  }
  static uint32_t w(size_t at) { return le32(image_, at); }

  static TempDir* dir_;
  static Bytes kernel_, image_;
  static mkbootimage::LinkedElf elf_;
};
TempDir* ImageLayout::dir_ = nullptr;
Bytes ImageLayout::kernel_, ImageLayout::image_;
mkbootimage::LinkedElf ImageLayout::elf_;

TEST_F(ImageLayout, StartWordsReachHeadEntry) {
  EXPECT_EQ(w(0x00), 0xe2255a4du);
  EXPECT_EQ(w(0x04), 0xe2255a4du);
  for (size_t at = 0x08; at < 0x20; at += 4) EXPECT_EQ(w(at), 0xe1a00000u) << at;
  EXPECT_EQ(w(0x20), 0xea0003f6u);
  const int32_t offset = static_cast<int32_t>(w(0x20) << 8) >> 6;  // signed word offset * 4
  EXPECT_EQ(0x20 + 8 + offset, 0x1000);
  EXPECT_EQ(sym("head_entry"), 0x1000u);
}

TEST_F(ImageLayout, BootLoaderView) {
  EXPECT_EQ(w(0x24), 0x016f2818u);
  EXPECT_EQ(w(0x28), 0u);
  EXPECT_EQ(w(0x2c), image_.size());  // end address: the file size
  // Byte-order mark, stored as 01 02 03 04.
  EXPECT_EQ(w(0x30), 0x04030201u);
  EXPECT_EQ(be32(image_, 0x30), 0x01020304u);
  EXPECT_EQ(w(0x34), 0x45454545u);

  // Walk the extension table by word counts to its zero word.
  size_t at = w(0x38);
  EXPECT_EQ(at, sym("extension_table"));
  EXPECT_EQ(at % 4, 0u);
  std::vector<std::vector<uint32_t>> entries;
  while (w(at) != 0) {
    const uint32_t words = w(at);
    ASSERT_GE(words, 2u);
    ASSERT_LT(entries.size(), 8u);
    std::vector<uint32_t> entry;
    for (uint32_t i = 0; i < words; ++i) entry.push_back(w(at + 4 * i));
    entries.push_back(entry);
    at += 4 * words;
  }
  EXPECT_EQ(at, sym("extension_table") + 24);  // 28 bytes with the end word
  ASSERT_EQ(entries.size(), 1u);
  const std::vector<uint32_t>& klsz = entries[0];
  ASSERT_EQ(klsz.size(), 6u);
  EXPECT_EQ(klsz[1], 0x5a534c4bu);
  EXPECT_EQ(std::string(image_.begin() + w(0x38) + 4, image_.begin() + w(0x38) + 8), "KLSZ");
  EXPECT_EQ(w(klsz[2]), kernel_.size());  // unpacked_size_word
  EXPECT_EQ(klsz[3], kernel_bss);
  EXPECT_EQ(klsz[4], 0x8000u);
  EXPECT_EQ(klsz[5], 0x10000u);
}

TEST_F(ImageLayout, PeLoaderView) {
  // DOS view: "MZ" and e_lfanew; the rest of the DOS header is start words.
  EXPECT_EQ(image_[0], 'M');
  EXPECT_EQ(image_[1], 'Z');
  EXPECT_EQ(w(0x3c), 0x40u);
  const size_t pe = w(0x3c);
  EXPECT_EQ(w(pe), 0x00004550u);  // "PE\0\0"
  const size_t coff = pe + 4, opt = coff + 20;
  EXPECT_EQ(le16(image_, coff), 0x01c2);
  EXPECT_EQ(le16(image_, coff + 2), 2);
  EXPECT_EQ(w(coff + 4), 0u);
  EXPECT_EQ(w(coff + 8), 0u);
  EXPECT_EQ(w(coff + 12), 0u);
  EXPECT_EQ(le16(image_, coff + 16), 0x90);
  EXPECT_EQ(le16(image_, coff + 18), 0x0306);

  const uint32_t data_start = w(opt + 24);
  // .data's virtual size reaches over the whole boot heap (see
  // MemoryPlanBehindTheFile).
  const uint32_t data_virtual = (sym("stack_end") + 0x10000 - data_start + 511) & ~511u;
  struct Field {
    size_t offset, size;
    uint32_t value;
    const char* name;
  } fields[] = {
      {0, 2, 0x010b, "Magic"},
      {2, 1, 2, "MajorLinkerVersion"},
      {3, 1, 20, "MinorLinkerVersion"},
      {4, 4, data_start - 0x1000, "SizeOfCode"},
      {8, 4, data_virtual, "SizeOfInitializedData"},
      {12, 4, 0, "SizeOfUninitializedData"},
      {16, 4, sym("uefi_image_entry"), "AddressOfEntryPoint"},
      {20, 4, 0x1000, "BaseOfCode"},
      {28, 4, 0, "ImageBase"},
      {32, 4, 0x1000, "SectionAlignment"},
      {36, 4, 0x200, "FileAlignment"},
      {40, 2, 0, "MajorOperatingSystemVersion"},
      {42, 2, 0, "MinorOperatingSystemVersion"},
      {44, 2, 3, "MajorImageVersion"},
      {46, 2, 0, "MinorImageVersion"},
      {48, 2, 0, "MajorSubsystemVersion"},
      {50, 2, 0, "MinorSubsystemVersion"},
      {52, 4, 0, "Win32VersionValue"},
      {56, 4, data_start + data_virtual, "SizeOfImage"},
      {60, 4, 0x1000, "SizeOfHeaders"},
      {64, 4, 0, "CheckSum"},
      {68, 2, 10, "Subsystem"},
      {70, 2, 0, "DllCharacteristics"},
      {72, 4, 0, "SizeOfStackReserve"},
      {76, 4, 0, "SizeOfStackCommit"},
      {80, 4, 0, "SizeOfHeapReserve"},
      {84, 4, 0, "SizeOfHeapCommit"},
      {88, 4, 0, "LoaderFlags"},
      {92, 4, 6, "NumberOfRvaAndSizes"},
  };
  for (const Field& f : fields) {
    const uint32_t got = f.size == 4 ? w(opt + f.offset)
                         : f.size == 2 ? le16(image_, opt + f.offset)
                                       : image_[opt + f.offset];
    EXPECT_EQ(got, f.value) << f.name;
  }
  for (size_t d = 0; d < 12; ++d) EXPECT_EQ(w(opt + 96 + 4 * d), 0u) << "data directory word " << d;
  // The entry is the UEFI stub's, ARM-state code inside .text.
  const uint32_t entry = w(opt + 16);
  EXPECT_EQ(entry % 4, 0u);
  EXPECT_GE(entry, 0x1000u);
  EXPECT_LT(entry, data_start);
  ASSERT_NE(elf_.symbol("uefi_image_entry"), nullptr);
  EXPECT_GT(elf_.symbol("uefi_image_entry")->size, 0u);

  // Section headers from 0xe8.
  const size_t sh = opt + 0x90;
  EXPECT_EQ(sh, 0xe8u);
  struct Section {
    const char* name;
    uint32_t virtual_size, virtual_address, raw_size, raw_pointer, characteristics;
  } sections[] = {
      {".text", data_start - 0x1000, 0x1000, data_start - 0x1000, 0x1000, 0x60000020},
      {".data", data_virtual, data_start, static_cast<uint32_t>(image_.size()) - data_start, data_start,
       0xc0000040},
  };
  for (size_t i = 0; i < 2; ++i) {
    const size_t at = sh + 40 * i;
    const Section& s = sections[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image_[at])), s.name);
    EXPECT_EQ(w(at + 8), s.virtual_size) << s.name;
    EXPECT_EQ(w(at + 12), s.virtual_address) << s.name;
    EXPECT_EQ(w(at + 16), s.raw_size) << s.name;
    EXPECT_EQ(w(at + 20), s.raw_pointer) << s.name;
    for (size_t z = 24; z < 36; z += 4) EXPECT_EQ(w(at + z), 0u) << s.name << " word " << z;
    EXPECT_EQ(w(at + 36), s.characteristics) << s.name;
  }
  EXPECT_EQ(w(0x138), 0xe320f000u);
  EXPECT_EQ(w(0x13c), 0xe320f000u);
  for (size_t at = 0x140; at < 0x1000; ++at) ASSERT_EQ(image_[at], 0) << at;

  // Sections lie end to end on their alignments, and the file ends with .data.
  EXPECT_EQ(data_start % 0x1000, 0u);
  EXPECT_EQ(image_.size() - data_start, 0x200u);
  EXPECT_EQ(image_.size() % 0x200, 0u);
}

TEST_F(ImageLayout, PayloadAndUnpackedSize) {
  const uint32_t start = sym("payload_start"), end = sym("payload_end");
  const uint32_t size_word = w(0x38) + 8;
  EXPECT_EQ(start % 4, 0u);
  EXPECT_EQ(w(size_word), end - 4);
  EXPECT_EQ(w(end - 4), kernel_.size());
  // The stream runs from payload_start to the size word, nothing after it.
  const Bytes stream(image_.begin() + start, image_.begin() + end - 4);
  EXPECT_EQ(mkbootimage::check_xz_stream(stream, kernel_.size()), "");
  EXPECT_EQ(end - start, stream.size() + 4);  // what the decoder is given

  Bytes unpacked(kernel_.size() + 16);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos, stream.size(),
                                      unpacked.data(), &out_pos, unpacked.size()),
            LZMA_OK);
  EXPECT_EQ(in_pos, stream.size());
  unpacked.resize(out_pos);
  EXPECT_EQ(unpacked, kernel_);
  // Zeros up to the 4 KiB boundary where .data begins.
  const uint32_t data_start = w(0x70);
  for (size_t at = end; at < data_start; ++at) ASSERT_EQ(image_[at], 0) << at;
}

TEST_F(ImageLayout, MemoryPlanBehindTheFile) {
  const uint32_t data_start = w(0x70), size_of_image = w(0x90);
  const uint32_t zero_start = sym("zero_init_start"), zero_end = sym("zero_init_end"),
                 stack_end = sym("stack_end");
  EXPECT_EQ(zero_start, image_.size());
  EXPECT_EQ(zero_end % 8, 0u);
  EXPECT_GE(zero_end - zero_start, 1024u + 4 * 6);  // crc32_lookup and the driver's words
  EXPECT_EQ(stack_end, zero_end + 0x1000);
  // SizeOfImage covers the zero-initialised data, the stack and the whole
  // 64 KiB boot heap, rounded up to 512: under UEFI the firmware allocates
  // the heap's RAM with the image.
  const uint32_t heap_end = stack_end + 0x10000;
  EXPECT_GE(size_of_image, heap_end);
  EXPECT_EQ(size_of_image - heap_end, ((heap_end - data_start + 511) & ~511u) - (heap_end - data_start));
  EXPECT_LT(size_of_image - heap_end, 512u);
  // global_address_table opens .data: link addresses of its objects.
  for (size_t i = 0; i < mkbootimage::global_address_table_objects.size(); ++i) {
    const uint32_t word = w(data_start + 4 * i);
    EXPECT_TRUE(std::any_of(mkbootimage::global_address_table_objects.begin(),
                            mkbootimage::global_address_table_objects.end(),
                            [&](const std::string& name) { return sym(name.c_str()) == word; }))
        << "word " << i;
  }
  EXPECT_EQ(sym("global_address_table_end") - data_start,
            4 * mkbootimage::global_address_table_objects.size());
}

TEST_F(ImageLayout, StartPathPlacement) {
  // head_entry's inner points, the hand-off code and the entry from the UEFI
  // stub after the processor code, the vector tables on 32-byte boundaries,
  // the code before the table.
  const uint32_t head = sym("head_entry"), reentry = sym("reentry_point"), fixup = sym("fixup_point");
  EXPECT_LT(head, reentry);
  EXPECT_LT(reentry, fixup);
  EXPECT_LT(fixup, head + elf_.symbol("head_entry")->size);
  EXPECT_GT(sym("kernel_entry_hyp_vectors"), sym("clean_caches_range"));
  EXPECT_LT(sym("kernel_entry_hyp_vectors"), sym("jump_to_kernel"));
  EXPECT_LT(sym("jump_to_kernel"), sym("hyp_mmu_off_then_jump"));
  EXPECT_LT(sym("hyp_mmu_off_then_jump"), sym("head_entry_from_uefi"));
  EXPECT_LT(sym("head_entry_from_uefi"), sym("setup_hyp_stub"));
  EXPECT_EQ(sym("kernel_entry_hyp_vectors") % 32, 0u);
  EXPECT_EQ(sym("hyp_stub_vector_table") % 32, 0u);
  EXPECT_LT(sym("hyp_stub_vector_table"), sym("extension_table"));
  EXPECT_LT(sym("extension_table"), sym("payload_start"));
}

}  // namespace
