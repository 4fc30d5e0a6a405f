// The image builder's own checks: the xz stream layout it accepts, and the
// position-independence check of the linked ELF, each against a real case
// and the faults it must catch.
#include "tools/mkbootimage_checks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/tests/test_support.h"
#include "xz/xz_internal.h"

namespace {

using namespace test_support;
using mkbootimage::LinkedElf;

// Feeds data to args on stdin and returns what it printed. run() joins stdout and stderr, so the
// result is a pure stream only while the program prints no messages. Each call overwrites in.bin.
Bytes compress(const Bytes& data, std::vector<std::string> args, const fs::path& dir) {
  write_file(dir / "in.bin", data);
  const RunResult r = run(args, (dir / "in.bin").string());
  EXPECT_EQ(r.status, 0) << r.output;
  return Bytes(r.output.begin(), r.output.end());
}

// Inserts before the last argument, so --stdout stays last in xz_command; args must not be empty.
// The copy leaves the shared command unchanged.
std::vector<std::string> with(std::vector<std::string> args, const std::string& extra) {
  args.insert(args.end() - 1, extra);
  return args;
}

// args with one argument replaced by another, or dropped for "".
std::vector<std::string> replaced(std::vector<std::string> args, const std::string& from,
                                  const std::string& to) {
  // An argument that is not found records a failure but returns args unchanged, so a changed
  // xz_command cannot quietly turn a case into the standard one.
  const auto at = std::find(args.begin(), args.end(), from);
  if (at == args.end()) {
    ADD_FAILURE() << "no argument " << from;
  } else if (to.empty()) {
    args.erase(at);
  } else {
    *at = to;
  }
  return args;
}

// A case's outcome: no fault when fault is "", else one that names it.
void expect_fault(const std::string& faults, const char* fault, const char* name) {
  // The empty fault needs its own branch: find("") succeeds on every string, so the search below
  // would accept any fault.
  if (*fault == '\0') {
    EXPECT_EQ(faults, "") << name;
  } else {
    EXPECT_NE(faults.find(fault), std::string::npos) << name << ": got '" << faults << "'";
  }
}

TEST(XzStreamCheck, AcceptsOnlyTheOneBlockStream) {
  TempDir dir("xz");
  const Bytes kernel = random_bytes(70000, 1);
  const Bytes good = compress(kernel, xz_command, dir.path);
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  Bytes padded = good;
  // Stream Padding comes in multiples of four zero bytes, so this is valid .xz that the check must
  // still refuse.
  padded.insert(padded.end(), 4, 0);
  Bytes bad_header_crc = good;
  // The Stream Header is 6 magic bytes, 2 flag bytes and then its CRC32, so byte 8 is the first
  // CRC byte.
  bad_header_crc[8] ^= 1;
  Bytes bad_index = good;
  // The Stream Footer is the last 12 bytes. Before it lies a 12-byte Index: indicator, record
  // count, two 3-byte sizes and a CRC32. Eight bytes back from its end is the last byte of the
  // first size.
  bad_index[bad_index.size() - 12 - 8] ^= 0x40;  // inside the Index
  Bytes big_dictionary = good;  // dictionary byte 40, Block Header CRC32 made to match
  // The Block Header follows the 12-byte Stream Header: size, flags, two bytes for the ARM filter,
  // two for LZMA2's ID and property size, then the dictionary byte at offset 6. Its CRC32 covers
  // the first 8 bytes and must be renewed, or a CRC mismatch could hide the fault under test.
  big_dictionary[12 + 6] = 40;
  crc32_build_table();
  const uint32_t block_header_crc = crc32_update(&big_dictionary[12], 8, 0);
  for (int i = 0; i < 4; ++i) {
    big_dictionary[12 + 8 + i] = static_cast<uint8_t>(block_header_crc >> (8 * i));
  }

  // Block sizes are chosen against the 70000-byte kernel: 100000 still gives a single Block, so
  // that case differs by the sizes threaded xz puts in the header, while 20000 splits it into
  // four.
  struct Case {
    const char* name;
    Bytes stream;
    uint64_t size;
    const char* fault;  // "" = accepted
  } cases[] = {
      {"standard", good, kernel.size(), ""},
      {"other unpacked size", good, kernel.size() + 1, "unpacked bytes"},
      {"CRC64 check", compress(kernel, replaced(xz_command, "--check=crc32", "--check=crc64"), dir.path),
       kernel.size(), "check type CRC32"},
      {"LZMA2 alone", compress(kernel, replaced(xz_command, "--arm", ""), dir.path), kernel.size(),
       "Block Flags"},
      {"sizes in the Block Header",
       compress(kernel, with(replaced(xz_command, "-T1", "-T2"), "--block-size=100000"), dir.path),
       kernel.size(), "Block Header is not 12 bytes"},
      {"several Blocks", compress(kernel, with(xz_command, "--block-size=20000"), dir.path),
       kernel.size(), "Index is not one"},
      {"two streams", twice, kernel.size(), "more than the one Block"},
      {"Stream Padding", padded, kernel.size(), "Stream Padding"},
      {"dictionary byte above 39", big_dictionary, kernel.size(), "dictionary byte"},
      {"Stream Header CRC32", bad_header_crc, kernel.size(), "Stream Header CRC32"},
      {"Index damaged", bad_index, kernel.size(), "Index"},
      {"truncated", Bytes(good.begin(), good.begin() + 30), kernel.size(), "too short"},
  };
  for (const Case& c : cases) expect_fault(mkbootimage::check_xz_stream(c.stream, c.size), c.fault, c.name);
}

// The ELF of a real image, linked once for all cases.
class PositionIndependence : public ::testing::Test {
 protected:
  // Both fixtures are static because building an image runs xz and the linker. The tests read elf_
  // and must change only copies of it.
  static void SetUpTestSuite() {
    dir_ = new TempDir("elf");
    const RunResult r = make_image(dir_->path, random_bytes(20000, 2));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(mkbootimage::parse_elf(read_file(dir_->path / "image.elf"), elf_), "");
  }
  // Deleting the object removes the folder; elf_ stays usable because it was parsed into memory.
  static void TearDownTestSuite() { delete dir_; }

  // A missing symbol gives 0xffffffff, not 0, because 0 is a real address in an image linked from
  // 0.
  static uint32_t address_of(const char* name) {
    const mkbootimage::ElfSymbol* s = elf_.symbol(name);
    return s ? s->value : 0xffffffff;
  }

  static TempDir* dir_;
  static LinkedElf elf_;
};
TempDir* PositionIndependence::dir_ = nullptr;
LinkedElf PositionIndependence::elf_;

TEST_F(PositionIndependence, TheLinkedImagePasses) {
  EXPECT_EQ(mkbootimage::check_position_independence(elf_), "");
  // The header words that hold link addresses are relocated on purpose.
  size_t absolute_in_headers = 0;
  // Type 2 is R_ARM_ABS32. Finding more than ten shows that relocations were really parsed, so the
  // pass above does not come from an empty list.
  for (const auto& r : elf_.relocations) absolute_in_headers += r.type == 2;
  EXPECT_GT(absolute_in_headers, 10u);
}

TEST_F(PositionIndependence, CatchesWhatWouldBreakAtAnotherAddress) {
  const uint32_t got = address_of("global_address_table");
  // head_layout_words is five words, 20 bytes, so layout_end is the first address past it: a
  // relocation there must be caught, while one at layout_end - 4 must pass.
  const uint32_t layout_end = address_of("head_layout_words") + 20;
  // The lambdas capture nothing, so that they convert to plain function pointers; the addresses
  // they need arrive as parameters.
  struct Case {
    const char* name;
    void (*change)(LinkedElf&, uint32_t got, uint32_t layout_end);
    const char* fault;  // "" = still passes
  } cases[] = {
      {"absolute word in the code",
       [](LinkedElf& e, uint32_t, uint32_t) { e.relocations.push_back({0x1004, 2, "x", ".text"}); },
       "absolute relocation R_ARM_ABS32 at 0x1004"},
      {"absolute word just past the layout words",
       [](LinkedElf& e, uint32_t, uint32_t end) { e.relocations.push_back({end, 2, "x", ".text"}); },
       "absolute relocation"},
      {"movw of an address",
       [](LinkedElf& e, uint32_t, uint32_t) { e.relocations.push_back({0x2000, 43, "x", ".text"}); },
       "R_ARM_MOVW_ABS_NC"},
      {"absolute word in the last layout word",
       [](LinkedElf& e, uint32_t, uint32_t end) { e.relocations.push_back({end - 4, 2, "x", ".text"}); },
       ""},
      {"constructor table",
       [](LinkedElf& e, uint32_t, uint32_t) { e.sections.push_back({".init_array", 14, 3, 0, 0, 4, 0}); },
       "constructor or dynamic section .init_array"},
      {"dynamic section",
       [](LinkedElf& e, uint32_t, uint32_t) { e.sections.push_back({".dynamic", 6, 3, 0, 0, 8, 0}); },
       "constructor or dynamic section .dynamic"},
      {"table word for another object",
       [](LinkedElf& e, uint32_t got, uint32_t) {
         // Turns the table's link address into a file offset through .data's own address and
         // offset, then overwrites the first table word in little-endian order with the address of
         // a symbol outside the expected list.
         const auto* data = e.section(".data");
         const uint32_t other = e.symbol("boot_puts")->value;
         for (int i = 0; i < 4; ++i) e.file[data->offset + (got - data->address) + i] = static_cast<uint8_t>(other >> (8 * i));
       },
       "not an expected object"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's damage from showing up in the next.
    LinkedElf changed = elf_;
    c.change(changed, got, layout_end);
    expect_fault(mkbootimage::check_position_independence(changed), c.fault, c.name);
  }
}

TEST_F(PositionIndependence, TheTableHoldsEachExpectedObjectOnce) {
  const uint32_t start = address_of("global_address_table");
  const uint32_t end = address_of("global_address_table_end");
  // Together with the count of one per name below, this equal size leaves no room for an
  // unexpected word, provided the objects have distinct addresses.
  ASSERT_EQ(end - start, 4 * mkbootimage::global_address_table_objects.size());
  std::vector<uint32_t> words;
  for (uint32_t at = start; at < end; at += 4) {
    uint32_t w = 0;
    ASSERT_TRUE(elf_.word_at(at, w));
    words.push_back(w);
  }
  for (const std::string& name : mkbootimage::global_address_table_objects) {
    // A name without a symbol looks up 0xffffffff, so it normally counts 0 and fails here under
    // its own name.
    EXPECT_EQ(std::count(words.begin(), words.end(), address_of(name.c_str())), 1) << name;
  }
}

}  // namespace
