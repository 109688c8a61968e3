/*
 * Runs the sniffers and the extension lookup over short inputs and compares the exact type
 * strings. Near misses stand beside full matches, so a signature check that became too loose would
 * show up as well as one that became too strict.
 */
#include "base/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::base {
namespace {

using namespace std::string_literals;

TEST(Sniff, ImageSignatures) {
  struct Case {
    // A std::string built with the s suffix keeps embedded zero bytes; the icon cases start with
    // one and would otherwise be empty.
    std::string data;
    std::string type;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n....IHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0..JFIF"s, "image/jpeg"},
      {"GIF87a...."s, "image/gif"},
      {"GIF89a...."s, "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"BM\x36\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x20\x30\x40WEBPXX"s, ""},  // WEBPVP is needed whole
      {"RIFF\x10\x20\x30\x40"
       "AVI LIST"s,
       ""},
      {"\x89PNG\r\n\x1A"s, ""},  // cut short
      {"GIF88a"s, ""},
      {"\xFF\xD8"s, ""},
      {" \x89PNG\r\n\x1A\n"s, ""},  // signatures sit at the start
      {"hello, world"s, ""},
      {""s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(SniffImageType(c.data), c.type);
  }
}

TEST(Sniff, ContentTypesForServing) {
  struct Case {
    std::string data;
    std::string type;
  };
  // The first box size is 0x18 = 24, the whole string, and its major brand starts with "mp4". The
  // second is 0x14 = 20 with only "qt  " brands, so it falls through every table, and its zero
  // bytes rule out text.
  const Case cases[] = {
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"RIFF\x10\x20\x30\x40"
       "AVI LIST"s,
       "video/avi"},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"just some notes\n"s, "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // Names the failing input, since all cases share one assertion.
    SCOPED_TRACE(c.data);
    EXPECT_EQ(SniffContentType(c.data), c.type);
  }
  // Only the first bytes count: a binary byte past them does not.
  EXPECT_EQ(SniffContentType(std::string(kSniffLength, 'a') + "\x01"), "text/plain; charset=utf-8");
}

// Covers upper case, dots in directory names and names without a known extension.
TEST(Sniff, MediaTypeByExtension) {
  EXPECT_EQ(MediaTypeByExtension("/c/task-1/clip.mp4"), "video/mp4");
  EXPECT_EQ(MediaTypeByExtension("clip.WEBM"), "video/webm");
  EXPECT_EQ(MediaTypeByExtension("a.b/clip.mov"), "video/quicktime");
  EXPECT_EQ(MediaTypeByExtension("clip.mkv"), "video/x-matroska");
  EXPECT_EQ(MediaTypeByExtension("a.mp4/clip"), "");
  EXPECT_EQ(MediaTypeByExtension("clip.xyz"), "");
}

}  // namespace
}  // namespace quorlane::base
