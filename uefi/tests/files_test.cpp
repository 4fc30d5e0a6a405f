// Files named by command-line options, against the test firmware's volumes,
// files and device paths.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/files.h"
#include "uefi/tests/byte_builders.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;

// Out values start from this pattern, so a result that was never written can be told from a
// written 0. That matters because loading nothing writes zeros while a failure must write nothing.
constexpr uint32_t untouched = 0x5a5a5a5a;
// As both the soft and the hard limit it makes them equal, and equal limits mean one allocation
// attempt. The tests that count AllocatePages calls with the default limits rely on that.
constexpr uint32_t no_limit = 0xFFFFFFFF;

const CHAR16 initrd_word[] = u"initrd=";
const CHAR16 dtb_word[] = u"dtb=";

// ---- device-path nodes --------------------------------------------------------------

Bytes node(uint8_t type, uint8_t subtype, const Bytes& data, uint32_t length) {
  // The length is written as given, least significant byte first, and is never checked against the
  // data. Callers use this to build nodes whose length disagrees with their contents. A length of
  // 604 becomes the bytes 0x5c and 0x02.
  Bytes n = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  n.insert(n.end(), data.begin(), data.end());
  return n;
}

// A hardware vendor node, told apart by id.
Bytes vendor_node(uint8_t id) {
  Bytes guid(16, 0x11);
  guid[0] = id;
  return node(1, 4, guid, 20);
}

// The bytes are the text's own 16-bit units without a NUL. Whether a NUL follows is decided by the
// caller, since a path text that lacks one is a case of its own.
Bytes text_bytes(std::u16string_view text) {
  Bytes bytes(text.size() * 2);
  memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// A media file-path node with its NUL.
Bytes file_node(std::u16string_view text) {
  Bytes data = text_bytes(text);
  data.insert(data.end(), {0, 0});
  // The length covers the 4-byte header, the text and its NUL. For a text of two units that is 4 +
  // 4 + 2 = 10.
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data, static_cast<uint32_t>(4 + data.size()));
}

const Bytes end_node = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// The device path of the second volume: a vendor node, then the end.
const Bytes volume_b_node = vendor_node(0xB0);


// A file-path node whose Length is given as it is (no NUL added).
Bytes raw_file_node(std::u16string_view text, uint32_t length) {
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text_bytes(text), length);
}

// A test firmware with a volume on the image's device, and the loader's out
// values. With paths: the Device Path From Text protocol too, and volume B
// on a handle whose device path is volume_b_node.
struct Bench {
  explicit Bench(bool paths = false) {
    // The pointer is a global that survives a test. Clearing it makes the code under test look the
    // protocol up afresh in this firmware.
    text_to_path_protocol = nullptr;
    image_volume = fw.add_image_volume();
    if (paths) {
      fw.install_device_path_from_text();
      volume_b = fw.create_handle();
      // Volume B's device path is the vendor node and the end node. Test paths that start with the
      // same vendor node lead to this handle, and what follows that node is what remains to name
      // the file.
      fw.add_volume(volume_b, joined({volume_b_node, end_node}));
    }
  }
  // The located protocol would outlive the firmware.
  ~Bench() { text_to_path_protocol = nullptr; }

  EFI_STATUS load(std::u16string_view options, const CHAR16* word = initrd_word, uint32_t soft = no_limit,
                  uint32_t hard = no_limit) {
    fw.set_load_options(options);
    return load_as_set(word, soft, hard);
  }

  // The same with the load options that the firmware holds now.
  EFI_STATUS load_as_set(const CHAR16* word = initrd_word, uint32_t soft = no_limit, uint32_t hard = no_limit) {
    uint32_t length = 0;
    while (word[length / 2] != 0) length += 2;
    return load_files_named_by_option(&fw.loaded_image, word, length, soft, hard, &address, &size);
  }

  // Meaningful only after a successful load, as the pattern in the out values is no address that
  // can be read.
  Bytes loaded() const { return bytes_at(address, size); }

  std::vector<std::u16string> opened_names() const {
    std::vector<std::u16string> names;
    for (const FileOpenCall& call : fw.file_opens) names.push_back(call.name);
    return names;
  }

  // What every failure leaves: no pages, no open handle, no out value.
  void expect_clean_failure() const {
    // Not for a load that ends in EFI_NOT_READY: that one writes zeros to both out values, while
    // the failures checked here leave them as they were.
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_EQ(fw.open_file_handles(), 0u);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
  }

  TestFirmware fw;
  EFI_HANDLE image_volume = nullptr;
  EFI_HANDLE volume_b = nullptr;
  uint32_t address = untouched;
  uint32_t size = untouched;
};

// The messages as the console shows them.
std::string shown(std::initializer_list<const char*> messages) {
  // The result is compared with the whole console output, so a missing, extra or reordered message
  // fails. The text given keeps its own "ERROR: " or "WARNING: ".
  std::string text;
  for (const char* m : messages) text += std::string("EFI stub: ") + m + "\n";
  return text;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level is shared with the other tests of the program, so it is put back afterwards.
    // Raising it here keeps the message comparisons from depending on its earlier value.
    saved_level_ = stub_log_level;
    stub_log_level = 7;
  }
  void TearDown() override { stub_log_level = saved_level_; }

 private:
  int32_t saved_level_ = 0;
};

// ---- the scan of the load options ---------------------------------------------------

TEST_F(Files, NamesFoundInTheRawLoadOptions) {
  const std::u16string long_name(255, u'n');
  struct Case {
    const char* what;
    std::u16string options;
    const CHAR16* word;
    std::vector<std::u16string> names;  // opened in this order
  };
  // The word is found anywhere in the text, even behind an x, and the scan resumes where the name
  // ended. Leading separators are dropped and inner ones turned, so /\/boot/x opens boot\x. The
  // explicit length of 26 keeps the text behind the embedded NUL, at which a plain literal would
  // stop. Once a name has taken 255 units, the following initrd=b is searched again and gives a
  // second file.
  const std::vector<Case> cases = {
      {"one name", u"initrd=a", initrd_word, {u"a"}},
      {"several, among other options", u"root=/dev/x initrd=a quiet initrd=b", initrd_word, {u"a", u"b"}},
      {"inside a longer word", u"xinitrd=a", initrd_word, {u"a"}},
      {"dtb=", u"dtb=d initrd=a", dtb_word, {u"d"}},
      {"x directly before dtb=", u"xdtb=d", dtb_word, {u"d"}},
      {"initrd= beside dtb=", u"dtb=d initrd=a", initrd_word, {u"a"}},
      {"leading separators skipped, inner '/' turned", u"initrd=/\\/boot/x", initrd_word, {u"boot\\x"}},
      {"tab and quotes are name characters", u"initrd=\"a\tb\" c", initrd_word, {u"\"a\tb\""}},
      {"line feed and NUL end names, the scan goes on", std::u16string(u"initrd=a\ninitrd=b\0initrd=c", 26),
       initrd_word, {u"a", u"b", u"c"}},
      {"the word inside a name is part of it", u"initrd=initrd=a", initrd_word, {u"initrd=a"}},
      {"a name cut at 255 units leaves the rest as text", u"initrd=" + long_name + u"initrd=b", initrd_word,
       {long_name, u"b"}},
      {"the word at the very end", u"a initrd=", initrd_word, {}},
      {"no occurrence", u"root=/dev/x quiet", initrd_word, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Bytes all;
    for (size_t i = 0; i < c.names.size(); ++i) {
      // Sizes of 1, 2 and 3 bytes with different fill values make the joined contents depend on
      // the order of the files, so a swapped or repeated file shows up in the final comparison.
      b.fw.add_file(b.image_volume, c.names[i], pattern(i + 1, static_cast<uint8_t>(i * 50)));
      all = joined({all, pattern(i + 1, static_cast<uint8_t>(i * 50))});
    }

    const EFI_STATUS status = b.load(c.options, c.word);
    EXPECT_EQ(b.opened_names(), c.names);
    EXPECT_EQ(b.fw.open_file_handles(), 0u);
    EXPECT_EQ(b.fw.console_messages(), "");
    if (c.names.empty()) {
      // A word without a name behind it counts as no occurrence: nothing is opened, nothing is
      // printed and the status is the same as for text without the word.
      EXPECT_EQ(status, EFI_NOT_READY);
    } else {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(b.loaded(), all);
    }
  }
}

// ---- loading --------------------------------------------------------------------------

TEST_F(Files, BufferGrowsOnlyWhenTheTotalCrossesIntoANewPage) {
  struct Case {
    std::vector<size_t> sizes;
    uint32_t allocations;  // AllocatePages calls
    uint64_t pages;        // held at the end
  };
  // With pages of 4096 bytes, 3000 needs one page and the total of 5000 needs two, hence a second
  // allocation. In the last case 5000 takes two pages, 3192 more fills them to exactly 8192, and a
  // single further byte asks for the third. An empty file at the start allocates nothing.
  const Case cases[] = {
      {{3000, 2000}, 2, 2},
      {{100, 200, 300}, 1, 1},
      {{4096, 0, 1}, 2, 2},
      {{0, 4097}, 1, 2},
      {{5000, 3192, 1}, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    Bench b;
    std::u16string options;
    Bytes all;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      Bytes data = pattern(c.sizes[i], static_cast<uint8_t>(1 + i * 40));
      b.fw.add_file(b.image_volume, name, data);
      options += u"initrd=" + name + u" ";
      all = joined({all, data});
    }

    ASSERT_EQ(b.load(options), EFI_SUCCESS);
    EXPECT_EQ(b.size, all.size());
    EXPECT_EQ(b.loaded(), all);
    EXPECT_EQ(b.fw.calls(Service::allocate_pages), c.allocations);
    // Growth takes a new buffer and gives up the old one, so all allocations but the last are
    // freed. Each case allocates at least once, which keeps this subtraction from going below 0.
    EXPECT_EQ(b.fw.calls(Service::free_pages), c.allocations - 1);
    EXPECT_EQ(b.fw.page_allocations(), (std::vector<PageAllocation>{{b.address, c.pages, EfiLoaderData}}));
    EXPECT_EQ(b.fw.open_file_handles(), 0u);
    for (const FileOpenCall& open : b.fw.file_opens) {
      EXPECT_EQ(open.mode, EFI_FILE_MODE_READ);
      EXPECT_EQ(open.attributes, 0u);
    }
  }
}

TEST_F(Files, ReadsInAsManyPiecesAsTheFirmwareGives) {
  Bench b;
  // The two files take three reads each: 1000 three times, then 1000, 1000 and 500. The expected 6
  // also shows that no further read follows once a file's size has been reached.
  b.fw.read_limit = 1000;
  b.fw.add_file(b.image_volume, u"a", pattern(3000, 1));
  b.fw.add_file(b.image_volume, u"b", pattern(2500, 2));
  ASSERT_EQ(b.load(u"initrd=a initrd=b"), EFI_SUCCESS);
  EXPECT_EQ(b.loaded(), joined({pattern(3000, 1), pattern(2500, 2)}));
  EXPECT_EQ(b.fw.calls(Service::file_read), 6u);
}

TEST_F(Files, SoftLimitFirstThenHardLimit) {
  struct Case {
    const char* what;
    uint32_t soft;
    uint32_t hard;
    uint32_t address;   // of the one page (memory: 0x80000000 to 0x88000000)
    uint32_t attempts;  // AllocatePages calls
  };
  // The page chosen is the highest one that lies wholly within the limit, so 0x83FFFFFF gives
  // 0x83FFF000. A soft limit below the hard one is tried first and costs a second attempt if it
  // leaves no room. A soft limit at or above the hard one adds no attempt, and the hard limit
  // alone decides.
  const Case cases[] = {
      {"below the soft limit", 0x83FFFFFF, no_limit, 0x83FFF000, 1},
      {"the hard limit when the soft one leaves no room", 0x7FFFFFFF, 0x85FFFFFF, 0x85FFF000, 2},
      {"only the hard limit when the soft one is above it", 0x83FFFFFF, 0x81FFFFFF, 0x81FFF000, 1},
      {"equal limits", 0x83FFFFFF, 0x83FFFFFF, 0x83FFF000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.fw.add_file(b.image_volume, u"a", pattern(100, 3));
    ASSERT_EQ(b.load(u"initrd=a", initrd_word, c.soft, c.hard), EFI_SUCCESS);
    EXPECT_EQ(b.address, c.address);
    EXPECT_EQ(b.fw.calls(Service::allocate_pages), c.attempts);
    EXPECT_EQ(b.fw.page_allocations(), (std::vector<PageAllocation>{{c.address, 1, EfiLoaderData}}));
  }
}

TEST_F(Files, NothingLoadedIsNotReadyWithZeroOutputs) {
  struct Case {
    const char* what;
    std::u16string options;
    uint32_t opened;
    uint32_t null_options_size;  // not 0: LoadOptions null, LoadOptionsSize this
  };
  // Empty files are opened and closed like others but add nothing to the total, so no page is
  // requested. Null load options have to be recognised by their pointer, as the size of 32 alone
  // would suggest text to scan.
  const Case cases[] = {
      {"no occurrence", u"quiet", 0, 0},
      {"only empty files", u"initrd=e initrd=e", 2, 0},
      {"null load options with a size", u"", 0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.fw.add_file(b.image_volume, u"e", {});
    if (c.null_options_size != 0) {
      b.fw.set_null_load_options(c.null_options_size);
      // The options must be used as they stand, because load would replace the null pointer with a
      // text.
      EXPECT_EQ(b.load_as_set(), EFI_NOT_READY);
    } else {
      EXPECT_EQ(b.load(c.options), EFI_NOT_READY);
    }
    EXPECT_EQ(b.address, 0u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.fw.file_opens.size(), c.opened);
    EXPECT_EQ(b.fw.calls(Service::allocate_pages), 0u);
    EXPECT_TRUE(b.fw.page_allocations().empty());
    EXPECT_EQ(b.fw.open_file_handles(), 0u);
  }
}

TEST_F(Files, NullOutPointerDoesNothing) {
  Bench b;
  b.fw.add_file(b.image_volume, u"a", pattern(10, 0));
  b.fw.set_load_options(u"initrd=a");
  uint32_t value = untouched;
  // The 14 is the length of "initrd=" in bytes. The other out pointer is valid in each call and
  // must stay unwritten as well, so both pointers are checked before anything is stored.
  EXPECT_EQ(load_files_named_by_option(&b.fw.loaded_image, initrd_word, 14, no_limit, no_limit, nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(&b.fw.loaded_image, initrd_word, 14, no_limit, no_limit, &value, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, untouched);
  // An empty call log proves that the pointers are checked before the firmware is called at all.
  // Setting up the file and the options does not add to it.
  EXPECT_TRUE(b.fw.call_log.empty());
}

// ---- failures -------------------------------------------------------------------------

TEST_F(Files, FailuresReleaseEverythingAndCloseEveryFile) {
  struct Case {
    const char* what;
    Service service;
    uint32_t call;
    EFI_STATUS status;
    const char* message;
  };
  // The call number picks the moment of the failure. The files of 3000 and 2000 bytes cross a page
  // boundary, so the second AllocatePages call is the growth. It cannot be a retry, since the
  // limits are equal. The second OpenVolume call belongs to the second file because the volume is
  // opened anew for each name.
  const Case cases[] = {
      {"no file system on the image's device", Service::handle_protocol, 1, EFI_UNSUPPORTED,
       "ERROR: Failed to handle fs_proto"},
      {"the image's volume does not open", Service::open_volume, 1, EFI_DEVICE_ERROR,
       "ERROR: Failed to open volume"},
      {"the image's volume does not open for the second file", Service::open_volume, 2, EFI_NO_MEDIA,
       "ERROR: Failed to open volume"},
      {"open fails", Service::file_open, 1, EFI_NOT_FOUND, "ERROR: Failed to open file: a"},
      {"open of the second file fails", Service::file_open, 2, EFI_ACCESS_DENIED, "ERROR: Failed to open file: b"},
      {"file information fails", Service::file_get_info, 1, EFI_DEVICE_ERROR, "ERROR: Failed to get file info"},
      {"file information of the second file fails", Service::file_get_info, 2, EFI_VOLUME_CORRUPTED,
       "ERROR: Failed to get file info"},
      {"pages refused", Service::allocate_pages, 1, EFI_OUT_OF_RESOURCES,
       "ERROR: Failed to allocate memory for files"},
      {"growth refused", Service::allocate_pages, 2, EFI_OUT_OF_RESOURCES,
       "ERROR: Failed to allocate memory for files"},
      {"read fails", Service::file_read, 1, EFI_DEVICE_ERROR, "ERROR: Failed to read file"},
      {"read of the second file fails after the growth", Service::file_read, 2, EFI_DEVICE_ERROR,
       "ERROR: Failed to read file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.fw.add_file(b.image_volume, u"a", pattern(3000, 1));
    b.fw.add_file(b.image_volume, u"b", pattern(2000, 2));
    b.fw.fail_call(c.service, c.call, c.status);

    EXPECT_EQ(b.load(u"initrd=a initrd=b"), c.status);
    EXPECT_EQ(b.fw.console_messages(), shown({c.message}));
    b.expect_clean_failure();
  }
}

TEST_F(Files, MissingFileFailsAfterTheFilesBeforeIt) {
  Bench b;
  b.fw.add_file(b.image_volume, u"a", pattern(3000, 1));
  EXPECT_EQ(b.load(u"initrd=a initrd=/boot/missing"), EFI_NOT_FOUND);
  // The message shows the name after conversion, without its leading slash and with the inner one
  // turned, and not as it was typed in the options.
  EXPECT_EQ(b.fw.console_messages(), shown({"ERROR: Failed to open file: boot\\missing"}));
  EXPECT_EQ(b.fw.calls(Service::allocate_pages), 1u);
  b.expect_clean_failure();
}

TEST_F(Files, SoftLimitRetriedOnlyWhenOutOfResources) {
  struct Case {
    EFI_STATUS soft_status;
    uint32_t attempts;
  };
  const Case cases[] = {{EFI_OUT_OF_RESOURCES, 2}, {EFI_NOT_FOUND, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soft_status);
    Bench b;
    b.fw.add_file(b.image_volume, u"a", pattern(100, 3));
    // Both limits lie below all memory: each attempt finds no room.
    if (c.soft_status != EFI_OUT_OF_RESOURCES) b.fw.fail_call(Service::allocate_pages, 1, c.soft_status);
    EXPECT_EQ(b.load(u"initrd=a", initrd_word, 0x10000000, 0x7FFFFFFF), c.soft_status);
    EXPECT_EQ(b.fw.calls(Service::allocate_pages), c.attempts);
    EXPECT_EQ(b.fw.console_messages(), shown({"ERROR: Failed to allocate memory for files"}));
    b.expect_clean_failure();
  }
}

TEST_F(Files, FileInformationMustFitIn592Bytes) {
  struct Case {
    size_t name_units;  // FileName as GetInfo reports it
    EFI_STATUS status;
  };
  // The fixed part of EFI_FILE_INFO takes 80 bytes. A name of 255 units and its NUL adds 512,
  // which makes 592 and just fits, while one more unit needs 594. The reported name is set apart
  // from the name used for opening, so opening "a" works in both cases.
  const Case cases[] = {{255, EFI_SUCCESS}, {256, EFI_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_units);
    Bench b;
    b.fw.add_file(b.image_volume, u"a", pattern(10, 0)).info_name = std::u16string(c.name_units, u'i');
    EXPECT_EQ(b.load(u"initrd=a"), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(b.loaded(), pattern(10, 0));
    } else {
      EXPECT_EQ(b.fw.console_messages(), shown({"ERROR: Failed to get file info"}));
      b.expect_clean_failure();
    }
  }
}

// Sizes that a 32-bit total cannot hold are refused before any page is
// taken for them or any byte read.
TEST_F(Files, TotalsBeyondThirtyTwoBitsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;  // FileSize of each file
    uint32_t allocations;         // AllocatePages calls
    uint32_t reads;
  };
  // Adding 3000 to 0xFFFFF800 in 32 bits gives 952, which would seem to fit the page already held.
  // Rounding 0xFFFFF001 up to whole pages gives 2^32, which is 0 in 32 bits. The first file of the
  // second case is loaded before the refusal, which explains its one allocation and one read.
  const Case cases[] = {
      {"a file above 4 GiB", {0x100000010ull}, 0, 0},
      {"a total that wraps around 32 bits", {3000, 0xFFFFF800ull}, 1, 1},
      {"a total whose pages wrap around 32 bits", {0xFFFFF001ull}, 0, 0},
      {"the largest total is tried (and finds no memory)", {max_files_total}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    std::u16string options;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::u16string name(1, static_cast<char16_t>(u'a' + i));
      // The file holds at most 3000 bytes while its reported size is the one under test, so the
      // huge sizes need no memory in the test itself.
      size_t stored = c.sizes[i] < 3000 ? static_cast<size_t>(c.sizes[i]) : 3000;
      b.fw.add_file(b.image_volume, name, pattern(stored, 0)).file_size = c.sizes[i];
      options += u"initrd=" + name + u" ";
    }
    EXPECT_EQ(b.load(options), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b.fw.console_messages(), shown({"ERROR: Failed to allocate memory for files"}));
    EXPECT_EQ(b.fw.calls(Service::allocate_pages), c.allocations);
    EXPECT_EQ(b.fw.calls(Service::file_read), c.reads);
    b.expect_clean_failure();
  }
}

TEST_F(Files, FileShorterThanItsSizeEndsTheReadWithAFailure) {
  struct Case {
    const char* what;
    std::vector<size_t> stored;  // bytes the file holds; FileSize 2000 for the last
    uint32_t reads;
  };
  // A file with 1000 of its 2000 bytes gives them in the first read and none in the second, and
  // that empty read must end the load. A loop that waited for the full size would never finish. In
  // the second case the complete first file adds one read, which makes three.
  const Case cases[] = {
      {"the only file", {1000}, 2},
      {"the second file", {3000, 1000}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    std::u16string options;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      std::u16string name(1, static_cast<char16_t>(u'a' + i));
      TestFile& file = b.fw.add_file(b.image_volume, name, pattern(c.stored[i], 0));
      // Only the last file claims more than it holds, so the files before it load normally and
      // their pages must be released by the failure.
      if (i + 1 == c.stored.size()) file.file_size = 2000;
      options += u"initrd=" + name + u" ";
    }
    EXPECT_EQ(b.load(options), EFI_END_OF_FILE);
    EXPECT_EQ(b.fw.console_messages(), shown({"ERROR: Failed to read file"}));
    EXPECT_EQ(b.fw.calls(Service::file_read), c.reads);
    b.expect_clean_failure();
  }
}

// ---- device-path texts -------------------------------------------------------------------

TEST_F(Files, NamesAsDevicePathTexts) {
  const Bytes image_a = pattern(10, 0x10);
  const Bytes image_x = pattern(20, 0x20);
  const Bytes image_bx = pattern(30, 0x30);
  const Bytes image_cx = pattern(40, 0x40);
  const Bytes b_x = pattern(50, 0x50);
  const Bytes b_q = pattern(60, 0x60);
  const std::u16string q255(255, u'q');
  const std::u16string q300(300, u'q');
  const Bytes to_b_x = joined({volume_b_node, file_node(u"\\x"), end_node});

  struct Case {
    const char* what;
    std::u16string name;
    Bytes path;  // what the name converts to (empty: nothing)
    Service service;
    EFI_STATUS injected;  // for the first call of the service (EFI_SUCCESS: none)
    EFI_STATUS status;
    std::string messages;
    std::vector<std::u16string> opened;
    Bytes loaded;
  };
  // Which name is opened depends on how far the path gets. Without a conversion, a device or a
  // file system, the typed name goes to the image's volume. If the volume then reports not found
  // or unsupported, the path's own text is opened there, after a message. Other volume errors fail
  // the load, and so does a node behind the volume that is no file path or is shorter than its
  // 4-byte header.
  const std::vector<Case> cases = {
      {"a file on the path's volume", u"B:x", to_b_x, Service::count, EFI_SUCCESS, EFI_SUCCESS, "", {u"\\x"},
       b_x},
      {"a text that converts to nothing", u"a", {}, Service::count, EFI_SUCCESS, EFI_SUCCESS, "", {u"a"}, image_a},
      {"a path to a device without a file system", u"C:x",
       joined({vendor_node(0xC0), file_node(u"\\x"), end_node}), Service::count, EFI_SUCCESS, EFI_SUCCESS, "",
       {u"C:x"}, image_cx},
      {"the path's device not found", u"B:x", to_b_x, Service::locate_device_path, EFI_NOT_FOUND, EFI_SUCCESS, "",
       {u"B:x"}, image_bx},
      {"no file system on the path's device", u"B:x", to_b_x, Service::handle_protocol, EFI_UNSUPPORTED,
       EFI_SUCCESS, "", {u"B:x"}, image_bx},
      {"the path's volume not found: its text on the image's volume", u"B:x", to_b_x, Service::open_volume,
       EFI_NOT_FOUND, EFI_SUCCESS, shown({"ERROR: Failed to open volume"}), {u"\\x"}, image_x},
      {"the path's volume unsupported: its text on the image's volume", u"B:x", to_b_x, Service::open_volume,
       EFI_UNSUPPORTED, EFI_SUCCESS, shown({"ERROR: Failed to open volume"}), {u"\\x"}, image_x},
      {"the path's volume fails otherwise", u"B:x", to_b_x, Service::open_volume, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, shown({"ERROR: Failed to open volume"}), {}, {}},
      {"a path that ends at the volume", u"B:", joined({volume_b_node, end_node}), Service::count, EFI_SUCCESS,
       EFI_LOAD_ERROR, shown({"WARNING: Unexpected device path node type: (7f, ff)"}), {}, {}},
      {"another node behind the volume", u"B:v",
       joined({volume_b_node, node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(16, 0x22), 20), end_node}),
       Service::count, EFI_SUCCESS, EFI_LOAD_ERROR,
       shown({"WARNING: Unexpected device path node type: (4, 3)"}), {}, {}},
      {"a file-path node shorter than its header", u"B:s",
       joined({volume_b_node, Bytes{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0}, end_node}), Service::count,
       EFI_SUCCESS, EFI_LOAD_ERROR, shown({"WARNING: Unexpected device path node type: (4, 4)"}), {}, {}},
      {"a path text without NUL ends with its node", u"B:a-longer-name",
       joined({volume_b_node, raw_file_node(u"\\x", 8), end_node}), Service::count, EFI_SUCCESS, EFI_SUCCESS,
       "", {u"\\x"}, b_x},
      {"a path text of 255 units and its NUL", u"B:q", joined({volume_b_node, file_node(q255), end_node}),
       Service::count, EFI_SUCCESS, EFI_SUCCESS, "", {q255}, b_q},
      {"a path text of 300 units without NUL: its first 255", u"B:q",
       joined({volume_b_node, raw_file_node(q300, 604), end_node}), Service::count, EFI_SUCCESS, EFI_SUCCESS, "",
       {q255}, b_q},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file contents have different sizes and fill values, so the loaded bytes tell on which
    // volume and under which name a file was found. Both volumes hold a file named \x for this
    // reason.
    Bench b(true);
    b.fw.add_file(b.image_volume, u"a", image_a);
    b.fw.add_file(b.image_volume, u"\\x", image_x);
    b.fw.add_file(b.image_volume, u"B:x", image_bx);
    b.fw.add_file(b.image_volume, u"C:x", image_cx);
    b.fw.add_file(b.volume_b, u"\\x", b_x);
    b.fw.add_file(b.volume_b, q255, b_q);
    // A text that is not registered converts to nothing, which is what the case with an empty path
    // needs.
    if (!c.path.empty()) b.fw.add_device_path_text(c.name, c.path);
    if (c.injected != EFI_SUCCESS) b.fw.fail_call(c.service, 1, c.injected);

    EXPECT_EQ(b.load(u"initrd=" + c.name), c.status);
    // The conversion gets the name once and in full, also in the cases that later fall back to the
    // image's volume, so a fallback does not convert the text again.
    EXPECT_EQ(b.fw.converted_texts, std::vector<std::u16string>{c.name});
    EXPECT_EQ(b.fw.console_messages(), c.messages);
    EXPECT_EQ(b.opened_names(), c.opened);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(b.loaded(), c.loaded);
      EXPECT_EQ(b.fw.open_file_handles(), 0u);
    } else {
      b.expect_clean_failure();
    }
  }
}

// A file-system protocol installed without an interface counts as absent:
// on the path's device the name goes to the image's volume, on the image's
// device the load fails as without the protocol.
TEST_F(Files, FileSystemWithoutAnInterfaceIsAbsent) {
  struct Case {
    const char* what;
    bool on_image_volume;  // else on volume B
    std::u16string name;   // B:x leads to \x on volume B
    EFI_STATUS status;
    std::string messages;
    std::vector<std::u16string> opened;
  };
  const std::vector<Case> cases = {
      {"the path's volume", false, u"B:x", EFI_SUCCESS, "", {u"B:x"}},
      {"the image's volume", true, u"a", EFI_UNSUPPORTED, shown({"ERROR: Failed to handle fs_proto"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b(true);
    b.fw.add_file(b.image_volume, u"B:x", pattern(30, 0x30));
    b.fw.add_file(b.image_volume, u"a", pattern(10, 0x10));
    b.fw.add_file(b.volume_b, u"\\x", pattern(50, 0x50));
    b.fw.add_device_path_text(u"B:x", joined({volume_b_node, file_node(u"\\x"), end_node}));
    // The null interface is installed after the volumes and their files are in place, so the
    // handle is still found through its device path. What must be noticed is the pointer, since
    // asking for the protocol may well succeed.
    b.fw.install_protocol(c.on_image_volume ? b.image_volume : b.volume_b, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                          nullptr);

    EXPECT_EQ(b.load(u"initrd=" + c.name), c.status);
    EXPECT_EQ(b.fw.console_messages(), c.messages);
    EXPECT_EQ(b.opened_names(), c.opened);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(b.loaded(), pattern(30, 0x30));
      EXPECT_EQ(b.fw.open_file_handles(), 0u);
    } else {
      b.expect_clean_failure();
    }
  }
}

TEST_F(Files, TextProtocolLocatedOnceAndKept) {
  Bench b(true);
  b.fw.add_file(b.image_volume, u"a", pattern(10, 0));
  ASSERT_EQ(b.load(u"initrd=a initrd=a"), EFI_SUCCESS);
  ASSERT_EQ(b.load(u"initrd=a"), EFI_SUCCESS);
  // Two loads with three names share one lookup, while each name is converted by itself. The
  // pointer that is kept lies inside this firmware object, which is why Bench clears it when it is
  // destroyed.
  EXPECT_EQ(b.fw.calls(Service::locate_protocol), 1u);
  EXPECT_EQ(text_to_path_protocol, &b.fw.device_path_from_text);
  EXPECT_EQ(b.fw.converted_texts.size(), 3u);
}

TEST_F(Files, WithoutTheTextProtocolEveryNameIsOnTheImageVolume) {
  Bench b;
  b.fw.add_file(b.image_volume, u"a", pattern(10, 1));
  b.fw.add_file(b.image_volume, u"B:x", pattern(20, 2));
  ASSERT_EQ(b.load(u"initrd=a initrd=B:x"), EFI_SUCCESS);
  EXPECT_EQ(b.loaded(), joined({pattern(10, 1), pattern(20, 2)}));
  // A failed lookup is not remembered: the pointer stays null and the next name tries again, so
  // two names give two calls. The absence is no error and prints nothing, and a name such as B:x
  // is then an ordinary file name.
  EXPECT_EQ(b.fw.calls(Service::locate_protocol), 2u);
  EXPECT_EQ(text_to_path_protocol, nullptr);
  EXPECT_EQ(b.fw.console_messages(), "");
}

}  // namespace
