/*
 * Compares the leading bytes of data with fixed signature tables and, separately, looks up a media
 * type by file name extension. Content sniffing runs from specific to general: image signatures,
 * the MP4 box check, audio and video signatures, then a scan for binary bytes that parts plain
 * text from unknown data. Both sniffers cut their input to kSniffLength first, so later bytes
 * cannot change the answer. Results view string literals or are empty, so they do not depend on
 * the input's lifetime.
 */
#include "base/sniff.hpp"

#include <algorithm>
#include <string>

namespace quorlane::base {
namespace {

// The mask must be as long as the pattern, and a pattern byte under a 0x00 mask must itself be
// 0x00.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // 0xFF for a byte that must match, 0x00 for any
  std::string_view type;
};

using namespace std::string_view_literals;

// The image type pattern table, in its order.
constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

// The AVI literal is split because "\x00A" would be read as one longer hex escape. The sv suffix
// keeps zero bytes that would otherwise end the string.
constexpr Signature kMedia[] = {
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
};

bool matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    auto m = static_cast<unsigned char>(s.mask[i]);
    // Only the data is masked: a RIFF size byte 0x10 & 0x00 gives 0x00, equal to the pattern's
    // filler.
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(s.pattern[i]))
      return false;
  }
  return true;
}

// An ISO base media file: a box size, "ftyp", and a major brand or a
// compatible one beginning with "mp4".
bool isMP4(std::string_view d) {
  if (d.size() < 12 || d.substr(4, 4) != "ftyp") return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  size_t box = (static_cast<size_t>(u(0)) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // With the box inside the data, the brand loop cannot read past the end.
  if (box > d.size() || box % 4 != 0) return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 are no brand and are skipped; a 24-byte box has brands at 16 and 20.
  for (size_t i = 16; i + 3 <= box; i += 4)
    if (d.substr(i, 3) == "mp4") return true;
  return false;
}

// Tab, line feed, form feed, carriage return and escape count as text, as do bytes from 0x80 up,
// so UTF-8 passes.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view SniffImageType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));
  for (const auto& s : kImages)
    if (matches(data, s)) return s.type;
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));
  if (auto image = SniffImageType(data); !image.empty()) return image;
  if (isMP4(data)) return "video/mp4";
  for (const auto& s : kMedia)
    if (matches(data, s)) return s.type;
  // Empty data has no binary byte and so comes out as text.
  if (std::ranges::none_of(data, [](char c) { return binaryByte(static_cast<unsigned char>(c)); }))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string_view MediaTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp4", "video/mp4"},       {".m4v", "video/x-m4v"},      {".webm", "video/webm"},
      {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
      {".ogv", "video/ogg"},       {".mpeg", "video/mpeg"},      {".mpg", "video/mpeg"},
      {".3gp", "video/3gpp"},      {".gif", "image/gif"},        {".png", "image/png"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},      {".webp", "image/webp"},
  };
  // Directories go first, so the dot in "a.mp4/clip" is not taken for an extension.
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  std::ranges::transform(ext, ext.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

}  // namespace quorlane::base
