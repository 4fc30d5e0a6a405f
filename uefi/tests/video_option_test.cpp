// Grammar of the "video=efifb:" option.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "uefi/video_option.h"

namespace {

// Feeds option strings to parse_video_options and compares the global video_request with the
// expected contents. Request is a comparable, printable copy of that record; set_request loads a
// starting state and current_request reads the result back. Since the parser changes only the
// fields an item covers, the tests start from known contents and compare every field. A last test
// covers the prefix check that the parser is built on.
struct Request {
  uint32_t kind, mode_or_width, height;
  int32_t pixel_format;
  // Wider than the 8-bit field in the record, so that a failure message prints a number and not a
  // character.
  uint32_t depth;
  bool operator==(const Request&) const = default;
};

// GoogleTest finds this overload by argument type and uses it in failure messages, which would
// otherwise show raw bytes.
void PrintTo(const Request& r, std::ostream* os) {
  *os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", format " << r.pixel_format
      << ", depth " << r.depth << "}";
}

Request current_request() {
  return {video_request.kind, video_request.mode_or_width, video_request.height, video_request.pixel_format,
          video_request.depth};
}

void set_request(const Request& r) {
  video_request.kind = r.kind;
  video_request.mode_or_width = r.mode_or_width;
  video_request.height = r.height;
  video_request.pixel_format = r.pixel_format;
  video_request.depth = static_cast<uint8_t>(r.depth);
}

// Earlier contents in every field, so that what an item leaves alone shows.
constexpr Request earlier = {video_request_mode, 77, 55, 1, 9};

class ParseVideoOptions : public ::testing::Test {
 protected:
  // The record is a global that outlives each test, so it is cleared to keep one test's result out
  // of the next.
  void TearDown() override { video_request = {}; }
};

TEST_F(ParseVideoOptions, Items) {
  struct Case {
    const char* text;
    Request after;
  };
  // A mode item sets kind and number, a word sets kind alone, and a resolution sets all five
  // fields, with -1 and 0 for a missing format and depth. "mode=09" is skipped because base 0
  // reads octal and stops at the 9, which does not end the item. Depth 300 is stored in 8 bits as
  // 300 - 256 = 44.
  const Case cases[] = {
      {"", earlier},
      {"auto", {video_request_auto, 77, 55, 1, 9}},
      {"list", {video_request_list, 77, 55, 1, 9}},
      {"auto,list", {video_request_list, 77, 55, 1, 9}},
      {"list,auto", {video_request_auto, 77, 55, 1, 9}},
      {"mode=0x10", {video_request_mode, 16, 55, 1, 9}},
      {"mode=010", {video_request_mode, 8, 55, 1, 9}},
      {"mode=", {video_request_mode, 0, 55, 1, 9}},
      {"mode=12,", {video_request_mode, 12, 55, 1, 9}},
      {"mode=09", earlier},
      {"mode=5x", earlier},
      {"mode=0x", earlier},
      {"1024x768", {video_request_resolution, 1024, 768, -1, 0}},
      {"1024x768-rgb", {video_request_resolution, 1024, 768, 0, 0}},
      {"1024x768-bgr", {video_request_resolution, 1024, 768, 1, 0}},
      {"800x600-16", {video_request_resolution, 800, 600, -1, 16}},
      {"800x600-300", {video_request_resolution, 800, 600, -1, 44}},
      {"1024X768", earlier},
      {"1024x768-rgbx", earlier},
      {"1024x768-", earlier},
      {"1024x768-foo", earlier},
      {"1024x", earlier},
      {"1024xa", earlier},
      {"x768", earlier},
      {"1024x768x", earlier},
      {"1024x768,mode=5", {video_request_mode, 5, 768, -1, 0}},
      {"mode=3,640x480", {video_request_resolution, 640, 480, -1, 0}},
      {"auto,bogus", {video_request_auto, 77, 55, 1, 9}},
      {"bogus,auto", {video_request_auto, 77, 55, 1, 9}},
      {",,auto,", {video_request_auto, 77, 55, 1, 9}},
      {" auto", earlier},
      {"auto ", earlier},
      {"AUTO", earlier},
      {"autolist", earlier},
      {"Mode=3", earlier},
      {"mode=09,list", {video_request_list, 77, 55, 1, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reloaded for each case, since the parser never resets the record.
    set_request(earlier);
    parse_video_options(c.text);
    EXPECT_EQ(current_request(), c.after);
  }
}

TEST_F(ParseVideoOptions, CallsAccumulate) {
  video_request = {};
  parse_video_options("1024x768-bgr");
  // Changes only the kind; the size and pixel format from the previous call stay.
  parse_video_options("list");
  EXPECT_EQ(current_request(), (Request{video_request_list, 1024, 768, 1, 0}));
  parse_video_options("nonsense");
  EXPECT_EQ(current_request(), (Request{video_request_list, 1024, 768, 1, 0}));
}

TEST(StringBeginsWith, Prefixes) {
  struct Case {
    const char* string;
    const char* prefix;
    int result;
  };
  // The result is exactly 1 or 0. An empty prefix matches any string, as zero characters are
  // compared, and a string shorter than the prefix fails at its terminator.
  const Case cases[] = {
      {"efifb:auto", "efifb:", 1}, {"efifb", "efifb:", 0}, {"", "", 1},  {"x", "", 1},
      {"mode=1", "mode=", 1},      {"MODE=1", "mode=", 0}, {"ab", "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.string) + " / " + c.prefix);
    EXPECT_EQ(string_begins_with(c.string, c.prefix), c.result);
  }
}

}  // namespace
