// mkbootimage: builds a Tavik boot image from a raw kernel image.
//
// The kernel is compressed with xz into the one-Block stream the image's
// decoder reads, its unpacked length is appended, and the image is linked
// from the image kit (archives of the image code, libfdt, libgcc, linker
// script and cross linker) with the payload in place; the linked result is
// checked for position independence, its global address table, its header
// fields and sizes before the image is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/mkbootimage_checks.h"
#include "tools/mkbootimage_process.h"

namespace {

using mkbootimage::Bytes;

// TAVIK_DEFAULT_IMAGE_KIT is pasted between adjacent string literals here, so the build must
// define it as a quoted string; a bare path would not compile.
const char* const usage_text =
    "Usage: mkbootimage --kernel KERNEL.bin [--kernel-bss BYTES] [--kit DIR]\n"
    "                   [--elf FILE] -o IMAGE\n"
    "\n"
    "Builds a self-unpacking boot image that carries KERNEL.bin, a raw kernel\n"
    "image, as an xz stream and unpacks it to RAM base + 0x8000.\n"
    "\n"
    "  --kernel FILE      the raw kernel image (not empty, below 4 GiB)\n"
    "  --kernel-bss BYTES size of the kernel's zero-initialised data after its\n"
    "                     image, recorded for boot loaders in the image's\n"
    "                     extension table (decimal or 0x hex; default 0)\n"
    "  --kit DIR          the image kit to link with: the image code archives,\n"
    "                     libfdt.a, libgcc.a, image.ld and the cross linker 'ld';\n"
    "                     default: the environment variable TAVIK_IMAGE_KIT, else\n"
    "                     " TAVIK_DEFAULT_IMAGE_KIT "\n"
    "  --elf FILE         also keep the linked ELF file (symbols, relocations)\n"
    "  -o, --output IMAGE where to write the image; it is written to a temporary\n"
    "                     file beside IMAGE and renamed, so a failed run leaves\n"
    "                     no partial image\n"
    "  -h, --help         show this text\n"
    "\n"
    "The kernel is compressed by running 'xz -T1 --format=xz --check=crc32\n"
    "--arm --lzma2=preset=9' (xz from PATH); the stream must be a single Block\n"
    "with a 12-byte Block Header and no Stream Padding. The linked image is\n"
    "refused if it has an absolute relocation outside its header words, a\n"
    "constructor or dynamic section, or unexpected global address table words.\n";

// Both build()'s presence check and the link command walk this list. The link puts these archives
// in one group, which the linker searches repeatedly, so their order here does not matter.
const char* const kit_archives[] = {"libtavik_head.a", "libtavik_cpu.a", "libtavik_boot.a",
                                    "libtavik_xz.a",   "libfdt.a",       "libgcc.a"};
// The UEFI stub is linked whole: nothing of the start path refers to most of
// it, and the checks of the linked image cover all of its code.
const char* const whole_archive = "libtavik_uefi.a";

// Carries the text main() prints. It does not derive from std::exception, so main() needs a catch
// clause of its own for it.
struct Failure {
  std::string message;
};

// Throwing rather than calling exit() unwinds the stack, which is what lets WorkDir remove its
// scratch files after a failure.
[[noreturn]] void fail(const std::string& message) {
  throw Failure{message};
}

// An empty file counts as success and leaves out empty, so judging the contents is up to the
// caller's own checks.
bool read_file(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// write() may take only part of the data, so the loop goes on from done until all bytes are out.
// An interrupted call is repeated, while a return of 0 counts as failure, since the loop would
// otherwise never end. The path serves only the message.
void write_all(int fd, const Bytes& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// Runs a program, failing unless it ran and exited by itself.
int run(const std::vector<std::string>& args, int in_fd, int out_fd) {
  std::string error;
  const int status = mkbootimage::run_program(args, in_fd, out_fd, -1, error);
  // Only a negative status is a failure here. A nonzero exit status is returned, so each caller
  // has to compare it with 0 itself.
  if (status < 0) fail(error);
  return status;
}

// A scratch folder for the payload and the linked ELF, removed at exit.
struct WorkDir {
  // The files vector holds each name handed out by file(), whether or not the file was ever
  // created; the destructor works from it.
  std::string path;
  std::vector<std::string> files;
  WorkDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkbootimage.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp() writes the final name over the X characters, hence the writable, NUL-terminated
    // copy. If it fails here the destructor does not run, and there is no folder to remove yet.
    if (mkdtemp(buf.data()) == nullptr) fail("cannot make a scratch folder: " + std::string(std::strerror(errno)));
    path = buf.data();
  }
  // Only registers and returns a path. Asking for the name before the file is created means that a
  // failure halfway through still gets it deleted.
  std::string file(const std::string& name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
  // rmdir() removes only an empty folder, so a file put there without going through file() would
  // keep the folder alive. Names that were never created make unlink() fail, which is ignored.
  ~WorkDir() {
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(path.c_str());
  }
};

// Base 0 lets strtoull() choose by prefix: "4096" and "0x1000" both give 4096, and a leading zero
// means octal, so "010" gives 8. A leading minus is refused first because strtoull() would wrap it
// to a large value. Trailing text such as "12k" fails the end check, and value is left alone on
// failure.
bool parse_number(const std::string& text, uint64_t& value) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

// An empty elf means that no ELF file is kept. After parse_options() returns, kernel and output
// are not empty.
struct Options {
  std::string kernel, output, elf, kit;
  uint64_t kernel_bss = 0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  const char* env_kit = std::getenv("TAVIK_IMAGE_KIT");
  // The kit is settled in rising priority: built-in default, a non-empty environment variable,
  // then --kit in the loop below. A repeated option overwrites its earlier value.
  o.kit = env_kit && *env_kit ? env_kit : TAVIK_DEFAULT_IMAGE_KIT;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << usage_text;
      std::exit(0);
    }
    // Takes the following argument and advances the loop's own i through the reference capture, so
    // the value is not parsed as an option. It is taken as it stands: "--kernel --elf" names a
    // kernel file called "--elf".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--kernel") {
      o.kernel = value();
    } else if (arg == "--kernel-bss") {
      const std::string text = value();
      if (!parse_number(text, o.kernel_bss) || o.kernel_bss > 0xffffffffu) {
        fail("--kernel-bss wants a number of bytes below 4 GiB, got '" + text + "'");
      }
    } else if (arg == "--kit") {
      o.kit = value();
    } else if (arg == "--elf") {
      o.elf = value();
    } else if (arg == "-o" || arg == "--output") {
      o.output = value();
    } else {
      fail("unknown argument '" + arg + "' (see --help)");
    }
  }
  // Checked after the loop so that options may come in any order; an option given with an empty
  // value ends up here too.
  if (o.kernel.empty()) fail("no kernel given (--kernel KERNEL.bin; see --help)");
  if (o.output.empty()) fail("no output given (-o IMAGE; see --help)");
  return o;
}

Bytes compress_kernel(const std::string& kernel, uint64_t kernel_size, WorkDir& work) {
  const int in = open(kernel.c_str(), O_RDONLY);
  if (in < 0) fail("cannot read kernel " + kernel + ": " + std::strerror(errno));
  const std::string stream_path = work.file("kernel.xz");
  const int out = open(stream_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) fail("cannot create " + stream_path + ": " + std::strerror(errno));
  // These options produce what check_xz_stream() demands: --arm before --lzma2 gives the two
  // filters in that order, and -T1 avoids xz's multi-threaded mode, which splits the input into
  // Blocks with size fields in their headers. Change them only together with that check and the
  // image's decoder.
  const int status = run({"xz", "-T1", "--format=xz", "--check=crc32", "--arm",
                          "--lzma2=preset=9", "--stdout"},
                         in, out);
  close(in);
  close(out);
  if (status != 0) fail("xz failed with exit status " + std::to_string(status));
  Bytes stream;
  if (!read_file(stream_path, stream)) fail("cannot read back " + stream_path);
  // kernel_size comes from build()'s earlier stat(). If the kernel file changed size before xz
  // read it, the size in the stream's Index no longer agrees and the run stops here.
  const std::string fault = mkbootimage::check_xz_stream(stream, kernel_size);
  if (!fault.empty()) fail("xz produced a stream the image cannot carry: " + fault);
  return stream;
}

// Writes the image beside the output under a temporary name, then renames it.
void write_output(const std::string& output, const Bytes& image) {
  // The temporary name shares the output's folder because rename() works only within one file
  // system, where it replaces an existing file in one step.
  std::string temp = output + ".XXXXXX";
  std::vector<char> buf(temp.begin(), temp.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) fail("cannot write " + output + ": " + std::strerror(errno));
  temp = buf.data();
  try {
    write_all(fd, image, output);
    // mkstemp() creates the file readable by its owner alone, so the mode is widened here. fsync()
    // comes before the rename so that the final name does not appear ahead of its data on disk.
    if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) fail("cannot write " + output + ": " + std::strerror(errno));
    if (close(fd) != 0) fail("cannot write " + output + ": " + std::strerror(errno));
    if (rename(temp.c_str(), output.c_str()) != 0) {
      fail("cannot write " + output + ": " + std::strerror(errno));
    }
  } catch (...) {
    // Any failure up to and including the rename deletes the temporary file and passes the
    // exception on, leaving an earlier output file as it was.
    unlink(temp.c_str());
    throw;
  }
}

void build(const Options& o) {
  struct stat st {};
  if (stat(o.kernel.c_str(), &st) != 0) fail("cannot read kernel " + o.kernel + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("kernel " + o.kernel + " is not a regular file");
  if (st.st_size == 0) fail("kernel " + o.kernel + " is empty");
  // A size of 0xffffffff still passes; exactly 4 GiB is refused, because the length word appended
  // below has only four bytes.
  if (static_cast<uint64_t>(st.st_size) > 0xffffffffu) {
    fail("kernel " + o.kernel + " is too large: its unpacked size must fit the image's 32-bit fields");
  }
  const uint64_t kernel_size = static_cast<uint64_t>(st.st_size);
  std::vector<std::string> kit_files(std::begin(kit_archives), std::end(kit_archives));
  kit_files.push_back(whole_archive);
  // Missing archives are reported before the slow compression starts.
  for (const std::string& archive : kit_files) {
    if (access((o.kit + "/" + archive).c_str(), R_OK) != 0) {
      fail("image kit " + o.kit + " lacks " + archive + " (build the image build, or see --kit)");
    }
  }

  WorkDir work;
  Bytes payload = compress_kernel(o.kernel, kernel_size, work);
  // Appends the size least significant byte first: 0x00812345 becomes 45 23 81 00. These are the
  // payload's last four bytes, and check_image() expects the extension table to point at them, at
  // payload_end - 4.
  for (int shift = 0; shift < 32; shift += 8) {  // unpacked_size_word
    payload.push_back(static_cast<uint8_t>(kernel_size >> shift));
  }
  // The linker script takes the payload from a raw input of this name.
  const std::string payload_path = work.file("tavik_payload.bin");
  {
    const int fd = open(payload_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fail("cannot create " + payload_path + ": " + std::strerror(errno));
    write_all(fd, payload, payload_path);
    close(fd);
  }

  const std::string elf_path = work.file("image.elf");
  // Argument order matters: "-b binary" must apply to the payload alone, so the input format is
  // switched back before the archives. --emit-relocs keeps the relocations in the linked file;
  // without them check_position_independence() would have none to examine.
  std::vector<std::string> link = {
      o.kit + "/ld", "-static", "-nostdlib", "--emit-relocs", "-z", "noexecstack",
      "-T", o.kit + "/image.ld", "--defsym=kernel_bss_size=" + std::to_string(o.kernel_bss),
      "-o", elf_path, "-b", "binary", payload_path, "-b", "elf32-littlearm",
      "--whole-archive", o.kit + "/" + whole_archive, "--no-whole-archive", "--start-group"};
  for (const char* archive : kit_archives) link.push_back(o.kit + "/" + archive);
  link.push_back("--end-group");
  if (run(link, -1, -1) != 0) fail("linking the image failed");

  Bytes file;
  if (!read_file(elf_path, file)) fail("cannot read back " + elf_path);
  mkbootimage::LinkedElf elf;
  std::string fault = mkbootimage::parse_elf(file, elf);
  // Each check runs only if the one before returned an empty string, because it relies on what
  // that one established: parse_elf() fills elf for all the later ones.
  if (fault.empty()) fault = mkbootimage::check_position_independence(elf);
  if (!fault.empty()) fail("the linked image is not position independent:\n" + fault);
  Bytes image;
  fault = mkbootimage::extract_image(elf, image);
  if (fault.empty()) fault = mkbootimage::check_image(elf, image, payload);
  if (!fault.empty()) fail("the linked image does not match its layout:\n" + fault);

  // Both files are written only after all checks have passed, so a refused image leaves neither.
  // The ELF goes first and therefore stays if writing the image then fails.
  if (!o.elf.empty()) write_output(o.elf, file);
  write_output(o.output, image);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    build(parse_options(argc, argv));
  } catch (const Failure& f) {
    std::cerr << "mkbootimage: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "mkbootimage: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
