#pragma once

// Telling a file's type from its first bytes, never from its name or what a
// client declared.

#include <string_view>

namespace quorlane::base {

// The bytes a sniffer looks at, at most.
inline constexpr size_t kSniffLength = 512;

// The image type of data by the image signatures a browser trusts: the
// Windows icon and cursor (image/x-icon), BMP, GIF87a and GIF89a, WebP
// (RIFF, four bytes, "WEBPVP"), PNG and JPEG; "" for anything else. Only the
// first kSniffLength bytes count.
std::string_view SniffImageType(std::string_view data);

// The type of a file's content for serving: an image type, else the audio
// and video containers (MP4 and QuickTime "ftyp" boxes, WebM/Matroska, Ogg,
// AVI, WAVE, MP3 with an ID3 tag), else "text/plain; charset=utf-8" for data
// without binary bytes, else "application/octet-stream".
std::string_view SniffContentType(std::string_view data);

// The media type of a video or image file name's extension (letter case
// ignored): ".mp4" video/mp4, ".webm" video/webm, ".mov" video/quicktime,
// ".mkv" video/x-matroska and the other common ones; "" when unknown.
std::string_view MediaTypeByExtension(std::string_view name);

}  // namespace quorlane::base
