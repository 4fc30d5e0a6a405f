// The RAM-base decision on trees compiled by dtc when the test runs, and on
// malformed trees derived from one of them, placed against inaccessible pages
// so that any read outside a tree faults.
#include "boot/ram_base.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/tests/guard_page.h"

namespace {

using Blob = std::vector<unsigned char>;

// Compiles a device-tree source with dtc.
Blob compile(const std::string& source) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array; dir
  // points into it and stays valid until the function returns.
  char dir_template[] = "/tmp/tavik-ram-base-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string dts = std::string(dir) + "/tree.dts";
  const std::string dtb = std::string(dir) + "/tree.dtb";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before dtc opens it.
  std::ofstream(dts) << source;
  // The paths are not quoted for the shell; they consist of the fixed template, the characters
  // mkdtemp fills in and the two file names.
  const std::string command = std::string(TAVIK_DTC) + " -q -I dts -O dtb -o " + dtb + " " + dts;
  Blob blob;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(dtb, std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    // ADD_FAILURE records the failure and carries on, so the cleanup below still runs. The ASSERT
    // macros cannot be used here because they return without a value.
    ADD_FAILURE() << "dtc failed on:\n" << source;
  }
  // Both names are removed whether or not dtc wrote its output, and before rmdir, which only
  // removes an empty directory.
  unlink(dts.c_str());
  unlink(dtb.c_str());
  rmdir(dir);
  // Empty after a failure; callers check for that before they place or patch the tree.
  return blob;
}

// A tree with the given root cell counts and body (nodes and properties).
std::string tree(const char* cells, const char* body) {
  // The cell counts come before the body because dtc wants a node's properties ahead of its
  // subnodes. An empty cells string leaves both counts out of the root, which selects the fallback
  // of one cell each.
  return std::string("/dts-v1/;\n/ {\n") + cells + "\n" + body + "\n};\n";
}

// With these counts one reg entry is four cells, 16 bytes: start high, start low, size high, size
// low.
constexpr const char* cells_2_2 = "#address-cells = <2>; #size-cells = <2>;";
// With these counts one reg entry is two cells, 8 bytes: start, size.
constexpr const char* cells_1_1 = "#address-cells = <1>; #size-cells = <1>;";

// One tree and the answer expected for it. Where no bank or range applies, ram_base repeats the
// candidate; in the rows that test this, the candidate differs from any start the tree names, so a
// wrongly accepted entry shows up.
struct TreeCase {
  const char* what;
  const char* cells;
  const char* body;
  uint32_t candidate;
  uint32_t ram_base;
};

// Rounding traced: for a start of 0x60100000, (0x600FFFFF | 0x1FFFFF) + 1 = 0x60200000. For a
// start of 0 the subtraction wraps to 0xFFFFFFFF and the addition wraps back to 0. A usable range
// clips first: 0x87F00000 lies inside the bank at 0x80000000, becomes the lowest start and rounds
// to 0x88000000. Without a range, the order of nodes matters: a bank holding the candidate returns
// at once, before lower banks are read.
const TreeCase tree_cases[] = {
    {"candidate inside the bank", cells_2_2,
     R"(memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x80000000, 0x80000000},
    {"candidate below the bank: the bank's start", cells_2_2,
     R"(memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x78000000, 0x80000000},
    {"start rounded up to 2 MiB", cells_1_1,
     R"(memory@60100000 { device_type = "memory"; reg = <0x60100000 0x10000000>; };)",
     0x58000000, 0x60200000},
    {"cell counts missing: one cell each", "",
     R"(memory@60100000 { device_type = "memory"; reg = <0x60100000 0x10000000>; };)",
     0x58000000, 0x60200000},
    {"candidate in the first node read wins over a lower bank", cells_1_1,
     R"(memory@90000000 { device_type = "memory"; reg = <0x90000000 0x10000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x08000000>; };)",
     0x98000000, 0x98000000},
    {"candidate in no bank: the lowest bank", cells_1_1,
     R"(memory@90000000 { device_type = "memory"; reg = <0x90000000 0x10000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x08000000>; };)",
     0x70000000, 0x80000000},
    {"the only bank at 4 GiB", cells_2_2,
     R"(memory@100000000 { device_type = "memory"; reg = <0x1 0x0 0x0 0x40000000>; };)",
     0x70000000, 0x70000000},
    {"a bank at 4 GiB is skipped, the one below is used", cells_2_2,
     R"(memory@0 { device_type = "memory";
                   reg = <0x1 0x0 0x0 0x40000000  0x0 0x40000000 0x0 0x1000>; };)",
     0x70000000, 0x40000000},
    {"entries of size 0 are skipped", cells_2_2,
     R"(memory@0 { device_type = "memory";
                   reg = <0x0 0x60000000 0x0 0x0  0x0 0x80000000 0x0 0x1000>; };)",
     0x60000000, 0x80000000},
    {"a 64-bit size reaches past 4 GiB", cells_2_2,
     R"(memory@0 { device_type = "memory"; reg = <0x0 0x40000000 0x1 0x0>; };)",
     0xF8000000, 0xF8000000},
    {"candidate at a bank's end lies outside it", cells_1_1,
     R"(memory@60000000 { device_type = "memory"; reg = <0x60000000 0x10000000>; };)",
     0x70000000, 0x60000000},
    {"two address cells, one size cell", "#address-cells = <2>; #size-cells = <1>;",
     R"(memory@0 { device_type = "memory";
                   reg = <0x1 0x40000000 0x1000  0x0 0x60100000 0x1000>; };)",
     0x70000000, 0x60200000},
    {"one address cell, two size cells", "#address-cells = <1>; #size-cells = <2>;",
     R"(memory@0 { device_type = "memory";
                   reg = <0x50000000 0x0 0x0  0x60100000 0x0 0x1000>; };)",
     0x70000000, 0x60200000},
    {"usable range: clipped start of the bank", cells_2_2,
     R"(chosen { tavik,usable-memory-range = <0x0 0x88000000 0x0 0x08000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x80000000, 0x88000000},
    {"usable range: clipped start rounded up", cells_1_1,
     R"(chosen { tavik,usable-memory-range = <0x87F00000 0x08000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x40000000>; };)",
     0x80000000, 0x88000000},
    {"usable range: bank start inside the range", cells_1_1,
     R"(chosen { tavik,usable-memory-range = <0x40000000 0x80000000>; };
        memory@a0000000 { device_type = "memory"; reg = <0xA0000000 0x1000000>; };
        memory@60000000 { device_type = "memory"; reg = <0x60000000 0x1000000>; };)",
     0x60000000, 0x60000000},
    {"usable range of size 0", cells_2_2,
     R"(chosen { tavik,usable-memory-range = <0x0 0x88000000 0x0 0x0>; };
        memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x70000000, 0x70000000},
    {"usable range above 4 GiB", cells_2_2,
     R"(chosen { tavik,usable-memory-range = <0x1 0x0 0x0 0x10000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x70000000, 0x70000000},
    {"usable range overlapping no bank", cells_2_2,
     R"(chosen { tavik,usable-memory-range = <0x0 0x20000000 0x0 0x1000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x70000000, 0x70000000},
    {"usable range: a 64-bit size reaches past 4 GiB", cells_2_2,
     R"(chosen { tavik,usable-memory-range = <0x0 0x80000000 0x1 0x0>; };
        memory@f0000000 { device_type = "memory"; reg = <0x0 0xF0000000 0x0 0x10000000>; };)",
     0x70000000, 0xF0000000},
    {"usable range with two address cells, one size cell", "#address-cells = <2>; #size-cells = <1>;",
     R"(chosen { tavik,usable-memory-range = <0x0 0x88000000 0x1000000>; };
        memory@0 { device_type = "memory"; reg = <0x0 0x90000000 0x10000000  0x0 0x0 0x1000000>; };)",
     0x70000000, 0x70000000},
    {"usable range with one address cell, two size cells", "#address-cells = <1>; #size-cells = <2>;",
     R"(chosen { tavik,usable-memory-range = <0x88000000 0x0 0x8000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x0 0x40000000>; };)",
     0x80000000, 0x88000000},
    {"usable range touching a bank's end only", cells_1_1,
     R"(chosen { tavik,usable-memory-range = <0x90000000 0x1000000>; };
        memory@80000000 { device_type = "memory"; reg = <0x80000000 0x10000000>; };)",
     0x70000000, 0x70000000},
    {"usable range shorter than one entry is no range", cells_2_2,
     R"(chosen { tavik,usable-memory-range = <0x0 0x88000000 0x0>; };
        memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x70000000, 0x80000000},
    {"usable range ignores the candidate", cells_1_1,
     R"(chosen { tavik,usable-memory-range = <0x44000000 0x1000000>; };
        memory@40000000 { device_type = "memory"; reg = <0x40000000 0x20000000>; };)",
     0x48000000, 0x44000000},
    {"usable memory replaces reg", cells_1_1,
     R"(memory@80000000 { device_type = "memory"; reg = <0x80000000 0x40000000>;
                          tavik,usable-memory = <0x90000000 0x1000000>; };)",
     0x70000000, 0x90000000},
    {"a short usable memory skips the node, reg unread", cells_2_2,
     R"(memory@80000000 { device_type = "memory"; tavik,usable-memory = <0x0 0x80000000>;
                          reg = <0x0 0x80000000 0x0 0x40000000>; };)",
     0x70000000, 0x70000000},
    {"20 bytes of reg: two entries, the last cell ignored", cells_1_1,
     R"(memory@80000000 { device_type = "memory";
                          reg = <0x90000000 0x1000 0x80300000 0x1000 0x50000000>; };)",
     0x70000000, 0x80400000},
    {"a trailing partial cell is ignored", cells_1_1,
     R"(memory@80000000 { device_type = "memory"; reg = [80 00 00 00 00 00 10 00 40 00 00]; };)",
     0x70000000, 0x80000000},
    {"no device_type: not memory", cells_1_1,
     R"(memory@80000000 { reg = <0x80000000 0x40000000>; };)", 0x70000000, 0x70000000},
    {"another device_type: not memory", cells_1_1,
     R"(memory@80000000 { device_type = "memoryx"; reg = <0x80000000 0x40000000>; };)",
     0x70000000, 0x70000000},
    {"device_type without its terminator: not memory", cells_1_1,
     R"(memory@80000000 { reg = <0x80000000 0x40000000>; device_type = [6d 65 6d 6f 72 79]; };)",
     0x70000000, 0x70000000},
    {"any node name, nested node", cells_1_1,
     R"(soc { ram { device_type = "memory"; reg = <0x80000000 0x40000000>; }; };)",
     0x70000000, 0x80000000},
    {"no memory node", cells_1_1, R"(cpus { };)", 0x70000000, 0x70000000},
    {"#address-cells 3", "#address-cells = <3>; #size-cells = <1>;",
     R"(memory@80000000 { device_type = "memory"; reg = <0x0 0x0 0x80000000 0x1000>; };)",
     0x70000000, 0x70000000},
    {"#size-cells 0", "#address-cells = <1>; #size-cells = <0>;",
     R"(memory@80000000 { device_type = "memory"; reg = <0x80000000>; };)", 0x70000000, 0x70000000},
    {"a 2-byte #address-cells counts as missing", "#address-cells = /bits/ 16 <2>; #size-cells = <1>;",
     R"(memory@80000000 { device_type = "memory"; reg = <0x80000000 0x1000>; };)",
     0x70000000, 0x80000000},
    {"start at the last 2 MiB boundary", cells_1_1,
     R"(memory@ffe00000 { device_type = "memory"; reg = <0xFFE00000 0x100000>; };)",
     0x70000000, 0xFFE00000},
    {"start above the last 2 MiB boundary: the candidate", cells_1_1,
     R"(memory@ffe00001 { device_type = "memory"; reg = <0xFFE00001 0x100>; };)",
     0x70000000, 0x70000000},
    {"start at 0 stays 0", cells_1_1,
     R"(memory@0 { device_type = "memory"; reg = <0x0 0x1000000>; };)", 0x70000000, 0x0},
};

// Adds nothing to the fixture; it gives these tests a suite name of their own, with a fresh
// mapping for each test.
class RamBase : public GuardPage {};

TEST_F(RamBase, TreeCases) {
  for (const TreeCase& c : tree_cases) {
    SCOPED_TRACE(c.what);
    const Blob blob = compile(tree(c.cells, c.body));
    // A tree that does not compile ends the whole test here, not just the case, since an empty
    // blob would leave nothing to decide on.
    ASSERT_FALSE(blob.empty());
    // libfdt expects a tree on an 8-byte boundary. If the blob's size is not a multiple of 8, up
    // to 7 zero bytes lie between its end and the inaccessible page.
    const char* t = at_end(blob.data(), blob.size(), 8);
    EXPECT_EQ(ram_base_from_device_tree(c.candidate, reinterpret_cast<uintptr_t>(t)), c.ram_base);
  }
}

TEST_F(RamBase, NoTreeKeepsTheCandidate) {
  // A null pointer must be answered before the first read, as there is no word to look at.
  EXPECT_EQ(ram_base_from_device_tree(0x78000000, 0), 0x78000000u);
  // A tag list whose first word is a small number; only that word is read.
  const uint32_t tag_list[] = {5};
  // The four bytes end exactly at the guard page, so reading a fifth would fault.
  const char* p = at_end(tag_list, sizeof(tag_list));
  EXPECT_EQ(ram_base_from_device_tree(0x78000000, reinterpret_cast<uintptr_t>(p)), 0x78000000u);
  // The magic with the bytes in the other order.
  const unsigned char swapped[] = {0xED, 0xFE, 0x0D, 0xD0};
  // Read as big-endian these bytes give 0xEDFE0DD0, which is no magic. A plain word load on a
  // little-endian machine would give 0xD00DFEED and take this for a tree, running into the guard
  // page.
  p = at_end(swapped, sizeof(swapped));
  EXPECT_EQ(ram_base_from_device_tree(0x78000000, reinterpret_cast<uintptr_t>(p)), 0x78000000u);
}

// ---- malformed trees -------------------------------------------------------

constexpr uint32_t good_candidate = 0x70000000;
// The candidate lies below the bank, so the two answers differ and a result tells whether the
// memory node was used or the decision fell back.
constexpr uint32_t good_answer = 0x80000000;

// The order of the properties matters: the patches name records by index, 0 and 1 for the cell
// counts, 2 for bootargs, 3 for device_type and 4 for reg. The counts equal the fallback of one
// cell, so losing only them would not change the answer.
const char* const good_source = R"(/dts-v1/;
/ {
  #address-cells = <1>; #size-cells = <1>;
  chosen { bootargs = "console=ttyAMA0"; };
  memory@80000000 { device_type = "memory"; reg = <0x80000000 0x10000000>; };
};
)";

// Does no bounds check: the caller must ensure that at + 3 lies inside the blob.
uint32_t be32(const Blob& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Writes the most significant byte first, so 0x10000 becomes 00 01 00 00; the blob must already
// hold all four bytes.
void put_be32(Blob& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Header fields, by offset.
constexpr size_t totalsize_at = 4, off_dt_struct_at = 8, off_dt_strings_at = 12,
                 size_dt_strings_at = 32, size_dt_struct_at = 36;

// The offsets of every property record (its length word) in the structure block.
using Records = std::vector<size_t>;

// Walks the structure block tag by tag without libfdt and without checking names or lengths
// against the blob, so it is meant for an intact tree from dtc, not for a patched one.
Records property_records(const Blob& b) {
  Records found;
  size_t at = be32(b, off_dt_struct_at);
  const size_t end = at + be32(b, size_dt_struct_at);
  while (at + 4 <= end) {
    const uint32_t tag = be32(b, at);
    at += 4;
    // Tags not handled below, such as the end of a node, carry no data, so stepping over the tag
    // word is enough for them.
    if (tag == 1) {  // begin node: NUL-terminated name, padded to 4
      while (b[at] != 0) ++at;
      // Here at stands on the terminator. Adding 4 and rounding down skips it and its padding: for
      // "chosen" it stands 6 bytes past the name's start, and (6 + 4) & ~3 = 8. The root's empty
      // name takes 4 bytes.
      at = (at + 4) & ~size_t{3};
    } else if (tag == 3) {  // property: length, name offset, value padded to 4
      // The recorded offset is past the tag, so the length is at +0, the name offset at +4 and the
      // value at +8.
      found.push_back(at);
      // The 7 bytes of "memory" with its terminator are padded to 8, so that record advances by
      // 16.
      at += 8 + ((be32(b, at) + 3) & ~uint32_t{3});
    } else if (tag == 9) {
      break;
    }
  }
  return found;
}

// Holds one good tree, from which each test derives damaged copies. A read outside a copy faults
// and kills the test program instead of failing an expectation.
class MalformedTree : public GuardPage {
 protected:
  // Runs the decision with the tree against the page after it and against
  // the page before it.
  std::vector<uint32_t> decide(const Blob& b) {
    // The blob must fit in one page, because both placements use the single accessible page
    // between the guards.
    const char* end_placed = at_end(b.data(), b.size(), 8);
    const uint32_t first = ram_base_from_device_tree(good_candidate, reinterpret_cast<uintptr_t>(end_placed));
    // This clears and refills the page that end_placed points into, so the first decision has to
    // be finished before it.
    const char* start_placed = at_start(b.data(), b.size());
    const uint32_t second = ram_base_from_device_tree(good_candidate, reinterpret_cast<uintptr_t>(start_placed));
    return {first, second};
  }
  void SetUp() override {
    // Must come first: decide() below needs the mapping and its guard pages.
    GuardPage::SetUp();
    good_ = compile(good_source);
    ASSERT_GT(good_.size(), 64u);
    ASSERT_EQ(good_.size() % 8, 0u);  // dtc pads the blob; placements are exact
    // Proves that the undamaged tree yields good_answer in both placements; without this, a later
    // good_candidate could not be put down to the damage.
    ASSERT_EQ(decide(good_), (std::vector<uint32_t>{good_answer, good_answer}));
    records_ = property_records(good_);
    // The patches index these records without a check, so a different count has to stop the test
    // here.
    ASSERT_EQ(records_.size(), 5u);  // the two cell counts, bootargs, device_type, reg
  }
  // Stays unmodified after SetUp; tests patch a copy, so damage from one case cannot leak into the
  // next.
  Blob good_;
  Records records_;
};

// The position and the value are functions because record offsets and the strings size are known
// only once dtc has run, while the table is constant.
struct Patch {
  const char* what;
  size_t (*where)(const Records&);  // offset of the big-endian word to replace
  uint32_t (*value)(const Blob&);
  uint32_t ram_base;
};

// Ignores the records: header fields sit at fixed offsets. The parameter is there so that header
// and record positions fit the same pointer type.
template <size_t field>
size_t header_word(const Records&) { return field; }
// Word 0 of a property record is its length, word 1 its name offset.
template <size_t record, size_t word>
size_t record_word(const Records& r) { return r[record] + 4 * word; }
// Wraps a constant as a function, so that it can stand in the table beside values computed from
// the blob.
template <uint32_t v>
uint32_t fixed(const Blob&) { return v; }
// Used as a name offset, this is the first value outside the strings block, whose valid offsets
// run from 0 to size - 1.
uint32_t strings_size(const Blob& b) { return be32(b, size_dt_strings_at); }

// A block that claims more than the total size is still read only up to the
// total size: what lies inside is used.
const Patch patches[] = {
    {"structure block past the end", header_word<off_dt_struct_at>, fixed<0x10000>, good_candidate},
    {"structure offset wrapping", header_word<off_dt_struct_at>, fixed<0xFFFFFFF0>, good_candidate},
    {"structure size past the end", header_word<size_dt_struct_at>, fixed<0x10000>, good_answer},
    {"structure size wrapping", header_word<size_dt_struct_at>, fixed<0xFFFFFFFC>, good_answer},
    {"structure size 8", header_word<size_dt_struct_at>, fixed<8>, good_candidate},
    {"strings block past the end", header_word<off_dt_strings_at>, fixed<0x10000>, good_candidate},
    {"strings offset wrapping", header_word<off_dt_strings_at>, fixed<0xFFFFFF00>, good_candidate},
    {"strings size past the end", header_word<size_dt_strings_at>, fixed<0x10000>, good_answer},
    {"strings size 0", header_word<size_dt_strings_at>, fixed<0>, good_candidate},
    {"total size 0", header_word<totalsize_at>, fixed<0>, good_candidate},
    {"total size 40", header_word<totalsize_at>, fixed<40>, good_candidate},
    {"device_type name offset past the strings", record_word<3, 1>, fixed<0x1000>, good_candidate},
    {"device_type name offset wrapping", record_word<3, 1>, fixed<0xFFFFFFF8>, good_candidate},
    {"reg name offset at the strings' end", record_word<4, 1>, strings_size, good_candidate},
    {"reg length past the end", record_word<4, 0>, fixed<0x1000>, good_candidate},
    {"reg length negative", record_word<4, 0>, fixed<0xFFFFFFF0>, good_candidate},
    {"device_type length past the end", record_word<3, 0>, fixed<0x7FFFFFFF>, good_candidate},
};

TEST_F(MalformedTree, BadOffsetsAndLengths) {
  // A structure size of 8 covers just the root's begin tag and its padded empty name, so no
  // property is found. A reg length of 0xFFFFFFF0 reads as -16 when signed. The wrapping offsets
  // would land back inside or before the tree if they were added without an overflow check.
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    Blob b = good_;
    // Both arguments are evaluated before put_be32 runs, so a value taken from the blob, such as
    // the strings size, is read before the patch is written.
    put_be32(b, p.where(records_), p.value(b));
    EXPECT_EQ(decide(b), (std::vector<uint32_t>{p.ram_base, p.ram_base}));
  }
}

// Every cut at a multiple of 8 bytes after the header, with the total size
// saying so: parts of the tree are missing, and nothing past the cut is read.
// (A tree shorter than its header cannot be told from its own header words.)
constexpr size_t header_size = 40;

TEST_F(MalformedTree, TruncatedTreesReadNothingPastTheirEnd) {
  // Starts with the bare 40-byte header and stops before the full size. Steps of 8 keep the
  // end-placed copy flush against the guard page, with no gap that could hide an overrun.
  for (size_t length = header_size; length < good_.size(); length += 8) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    Blob b(good_.begin(), good_.begin() + length);
    // The header would otherwise still claim the full size and invite reads past the cut.
    put_be32(b, totalsize_at, static_cast<uint32_t>(length));
    // Which answer is right depends on whether the memory node and its property names survive the
    // cut, so either one is accepted; the main check is that no read faults.
    for (uint32_t result : decide(b)) {
      EXPECT_TRUE(result == good_candidate || result == good_answer) << std::hex << result;
    }
  }
  // Cut before the memory node's properties: only the candidate is left.
  Blob b(good_.begin(), good_.begin() + records_[3]);
  // The cut falls right after the tag of device_type, so its length, name and value are gone.
  // Rounding up pads with zero bytes to a multiple of 8, which again puts the end exactly at the
  // guard page.
  b.resize((b.size() + 7) & ~size_t{7});
  put_be32(b, totalsize_at, static_cast<uint32_t>(b.size()));
  EXPECT_EQ(decide(b), (std::vector<uint32_t>{good_candidate, good_candidate}));
}

// Every single byte replaced by a few values: whatever the answer, it is the
// candidate or a multiple of 2 MiB, and nothing outside the tree is read.
TEST_F(MalformedTree, CorruptedBytesReadNothingOutsideTheTree) {
  // Five values in two placements make ten decisions for each byte of the tree, header and strings
  // included.
  for (size_t at = 0; at < good_.size(); ++at) {
    for (unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int{value});
      Blob b = good_;
      // The value may equal the byte already there; the tree is then undamaged and yields
      // good_answer, which also passes the check below.
      b[at] = value;
      for (uint32_t result : decide(b)) {
        // A damaged start is still rounded: with 0xFF as the third byte of reg, 0x8000FF00 becomes
        // 0x80200000. The exact answer is left open because many bytes change it legitimately.
        EXPECT_TRUE(result == good_candidate || (result & 0x1FFFFF) == 0) << std::hex << result;
      }
    }
  }
}

}  // namespace
