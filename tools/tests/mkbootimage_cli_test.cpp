// The image builder's command line: its help, and bad input refused with a
// clear message, a non-zero exit and no image (nor temporary file) left.
#include <gtest/gtest.h>

#include "tools/tests/test_support.h"

namespace {

using namespace test_support;

// A copy of the image kit with another linker script; a run with it fails
// late, after xz.
void make_kit(const fs::path& kit, const std::string& script) {
  // The whole kit is copied first and only image.ld is then replaced, so the archives are still
  // found and the run gets as far as the link.
  fs::copy(TAVIK_IMAGE_KIT, kit, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write_file(kit / "image.ld", Bytes(script.begin(), script.end()));
}

void make_broken_kit(const fs::path& kit) {
  make_kit(kit, "nonsense");
}

// The real linker script with a word ahead of the global address table.
void make_kit_with_word_before_table(const fs::path& kit) {
  const Bytes original = read_file(fs::path(TAVIK_IMAGE_KIT) / "image.ld");
  std::string script(original.begin(), original.end());
  const size_t at = script.find("global_address_table = .;");
  // This leaves only the helper, not the calling test: if the script's wording changes, the
  // failure is recorded and no kit is made.
  ASSERT_NE(at, std::string::npos);
  // LONG(0) emits a four-byte word, which moves the table from the start of .data to four bytes
  // in. The link still succeeds, so the position-independence check is what has to refuse the
  // image.
  script.insert(at, "LONG(0) ");
  make_kit(kit, script);
}

TEST(MkbootimageCommandLine, HelpNamesEveryOption) {
  const RunResult r = run({MKBOOTIMAGE, "--help"});
  EXPECT_EQ(r.status, 0);
  // The space after "--kernel " matters: without it, "--kernel-bss" alone would satisfy the
  // search.
  for (const char* word : {"--kernel ", "--kernel-bss", "--kit", "TAVIK_IMAGE_KIT", "--elf", "-o"}) {
    EXPECT_NE(r.output.find(word), std::string::npos) << word;
  }
}

TEST(MkbootimageCommandLine, RefusesBadInputAndLeavesNoImage) {
  TempDir dir("cli");
  const fs::path kernel = dir.path / "kernel.bin", empty = dir.path / "empty.bin",
                 huge = dir.path / "huge.bin", out_dir = dir.path / "out", broken_kit = dir.path / "kit",
                 shifted_kit = dir.path / "shifted_kit";
  write_file(kernel, random_bytes(4096, 3));
  write_file(empty, {});
  write_file(huge, {});
  // 2^32 + 1 bytes cannot be expressed in a 32-bit size; the largest that can is 2^32 - 1.
  fs::resize_file(huge, (uint64_t{1} << 32) + 1);  // sparse
  make_broken_kit(broken_kit);
  make_kit_with_word_before_table(shifted_kit);
  // The output gets a folder of its own, apart from the kernels and kits, so that any entry in it
  // is something the builder left behind.
  fs::create_directories(out_dir);
  const std::string image = (out_dir / "image").string();
  const std::string k = kernel.string();

  // Each message is specific to its case, so a run that fails for another reason does not count.
  // 0x100000000 is the first value past 32 bits, and "12k" starts with valid digits.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"missing kernel", {"--kernel", (dir.path / "none.bin").string(), "-o", image}, "cannot read kernel"},
      {"empty kernel", {"--kernel", empty.string(), "-o", image}, "is empty"},
      {"kernel beyond 32 bits", {"--kernel", huge.string(), "-o", image}, "too large"},
      {"no kernel option", {"-o", image}, "no kernel given"},
      {"no output option", {"--kernel", k}, "no output given"},
      {"negative bss", {"--kernel", k, "--kernel-bss", "-1", "-o", image}, "--kernel-bss"},
      {"bss beyond 32 bits", {"--kernel", k, "--kernel-bss", "0x100000000", "-o", image}, "--kernel-bss"},
      {"bss not a number", {"--kernel", k, "--kernel-bss", "12k", "-o", image}, "--kernel-bss"},
      {"unknown option", {"--kernel", k, "--fast", "-o", image}, "unknown argument '--fast'"},
      {"kit without archives", {"--kernel", k, "--kit", dir.path.string(), "-o", image}, "lacks libtavik_head.a"},
      {"link fails", {"--kernel", k, "--kit", broken_kit.string(), "-o", image}, "linking the image failed"},
      {"linked image fails its check", {"--kernel", k, "--kit", shifted_kit.string(), "-o", image},
       "not position independent:\nglobal_address_table does not open .data"},
      {"unwritable output", {"--kernel", k, "-o", (dir.path / "no" / "such" / "image").string()}, "cannot write"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {MKBOOTIMAGE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    // A status of -1, when the builder could not run or was killed, also passes this line; the
    // message check below tells that apart from a proper refusal.
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    EXPECT_TRUE(fs::is_empty(out_dir)) << c.name;
  }
}

TEST(MkbootimageCommandLine, FailedRunKeepsAnEarlierImage) {
  TempDir dir("keep");
  const fs::path image = dir.path / "image";
  const fs::path kernel = dir.path / "kernel.bin", kit = dir.path / "kit";
  write_file(image, Bytes{'o', 'l', 'd'});
  write_file(kernel, random_bytes(4096, 4));
  // The broken kit makes the run fail at the link, after the kernel has been accepted and
  // compressed, so the earlier image has to survive more than argument checking.
  make_broken_kit(kit);
  const RunResult r = run({MKBOOTIMAGE, "--kernel", kernel.string(), "--kit", kit.string(), "-o", image.string()});
  EXPECT_NE(r.status, 0);
  // The parentheses around the braced list keep the macro from splitting it at its commas.
  EXPECT_EQ(read_file(image), (Bytes{'o', 'l', 'd'}));
  // image, kernel and kit, and nothing else
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 3);
}

}  // namespace
