// What the image builder's tests share: running a program or the image builder,
// files, and the little-endian reads of the image.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tools/mkbootimage_process.h"

namespace test_support {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct RunResult {
  int status = -1;     // exit status; -1 when the program did not exit
  std::string output;  // stdout and stderr together
};

// Runs args[0] (searched in PATH) without a shell; stdin from in_path when
// given. The output goes through a temporary file.
inline RunResult run(const std::vector<std::string>& args, const std::string& in_path = "") {
  RunResult result;
  char out_path[] = "/tmp/mkbootimage_test_output.XXXXXX";
  const int out = mkstemp(out_path);
  const int in = in_path.empty() ? -1 : open(in_path.c_str(), O_RDONLY);
  result.status = mkbootimage::run_program(args, in, out, out, result.output);
  if (in >= 0) close(in);
  close(out);
  const Bytes bytes = read_file(out_path);
  unlink(out_path);
  if (result.status >= 0) result.output.assign(bytes.begin(), bytes.end());
  return result;
}

inline void write_file(const fs::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

inline Bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// A fresh folder under the test's temporary area, removed with the object.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name) {
    path = fs::temp_directory_path() / ("mkbootimage_test_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Runs the image builder on kernel in dir: writes dir/kernel.bin and makes
// the image dir/image with its linked ELF dir/image.elf; extra arguments
// come before those.
inline RunResult make_image(const fs::path& dir, const Bytes& kernel,
                            const std::vector<std::string>& extra = {}) {
  write_file(dir / "kernel.bin", kernel);
  std::vector<std::string> args = {MKBOOTIMAGE, "--kernel", (dir / "kernel.bin").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--elf", (dir / "image.elf").string(), "-o", (dir / "image").string()});
  return run(args);
}

inline uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}
inline uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 |
         uint32_t{b.at(at + 3)};
}
inline uint16_t le16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// The standard compression of the image builder, for the stream checks.
inline const std::vector<std::string> xz_command = {
    "xz", "-T1", "--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9", "--stdout"};

}  // namespace test_support
