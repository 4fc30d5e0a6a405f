// The public .xz test files: each file's outcome through the container in
// single_call mode, and after every failure the window's positions as they
// were at entry.
#include <fstream>
#include <sstream>

#include "boot/boot_heap.h"
#include "xz/tests/xz_test_support.h"

namespace {

class conformance : public xz_test {};

TEST_F(conformance, outcomes_and_positions_after_failure) {
  const std::string dir = TAVIK_XZ_CONFORMANCE_DIR;
  std::ifstream manifest(dir + "/manifest.tsv");
  ASSERT_TRUE(manifest.good());
  std::string line;
  int files = 0;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, expected, unpacked;
    // unpacked is used only for "ok" lines, so the others may leave it out.
    fields >> name >> expected >> unpacked;
    const bytes stream = read_file(dir + "/" + name);
    ASSERT_FALSE(stream.empty()) << name;
    ++files;
    // An "ok" file gets exactly the room it needs, so the output position must end at the limit;
    // the others get 4096 bytes.
    const uint32_t room = expected == "ok" ? static_cast<uint32_t>(std::stoul(unpacked)) : 4096;

    // The file sits behind 9 other bytes, the output room behind 5.
    bytes input(9, 0xEE);
    input.insert(input.end(), stream.begin(), stream.end());
    // The 16 bytes beyond the room are guards, checked below on success and failure alike.
    bytes output(5 + room + 16, 0xA5);
    xz_stream_decoder* s = xz_decoder_new(single_call, 0);
    ASSERT_NE(s, nullptr);
    // The sizes in the window are end indexes into the buffers, not counts, so they include the 9
    // and 5 leading bytes.
    xz_io_window io{input.data(), 9, static_cast<uint32_t>(input.size()), output.data(), 5,
                    5 + room};
    const uint32_t r = xz_decode_stream(s, &io);
    xz_decoder_free(s);

    if (expected == "ok") {
      EXPECT_EQ(r, xz_done) << name;
      EXPECT_EQ(io.output_position, 5 + room) << name;
      // Decoding may stop before the end of the file, since data after the first Stream is not
      // decoded.
      EXPECT_LE(io.input_position, input.size()) << name;
    } else {
      if (expected == "unsupported") {
        EXPECT_EQ(r, xz_unsupported) << name;
      } else if (expected == "bad-magic") {
        EXPECT_EQ(r, xz_bad_magic) << name;
      } else {
        EXPECT_TRUE(r == xz_corrupt || r == xz_stalled) << name << ": " << r;
      }
      EXPECT_EQ(io.input_position, 9u) << name;
      EXPECT_EQ(io.output_position, 5u) << name;
    }
    for (size_t i = 5 + room; i < output.size(); ++i) {
      ASSERT_EQ(output[i], 0xA5) << name;
    }
  }
  // Keeps a cut or empty manifest from passing with little or nothing tested.
  EXPECT_GT(files, 60);
  EXPECT_EQ(heap_live_count, 0);
}

}  // namespace
