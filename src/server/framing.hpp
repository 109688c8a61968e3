#pragma once

// Where one request ends, decided once and strictly (RFC 9112), before the
// HTTP library reads a byte of it. The library is lenient: it reads a
// chunk size "+10" or "0x10", waits on "-10", takes NUL and bare CR in a
// field, passes folded lines on, and reads a body by Transfer-Encoding and
// Content-Length alike. Whatever two readers could take for different
// requests is refused here, so what the library reads is what was sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::server::internal {

// The largest request head (request line, fields, blank line).
inline constexpr size_t kMaxRequestHead = 64 << 10;
// The longest chunk-size line, extensions included, and the largest
// trailer section.
inline constexpr size_t kMaxChunkLine = 4096;
inline constexpr size_t kMaxTrailers = 64 << 10;
// No body is ever this long: a chunk size or a total at or past it is
// refused whatever the route's cap.
inline constexpr uint64_t kBodyLimit = uint64_t{1} << 63;

// How the body after a head is delimited.
struct Framing {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  uint64_t length = 0;  // Length: saturated at kBodyLimit
};

// A head's verdict: its framing, or refused (400, the connection closed).
struct HeadCheck {
  bool sound = false;
  Framing framing;
  // The connection ends with the answer: the client asked (a Connection
  // token "close", in any case), or spoke HTTP/1.0 without "keep-alive".
  bool closes = false;
  // The head as the library is to read it, when not as it came: a target
  // in absolute form put in origin form with its authority as the one Host,
  // and an HTTP/1.0 "keep-alive" spelled as the library knows it.
  std::string rewritten;
};

// Scans the bytes of a head as they arrive, from scanned on (kept between
// calls): its length once its blank line is in, 0 while it is not, none as
// soon as a byte refuses it (NUL, a CR not before LF, an LF not after CR).
std::optional<size_t> ScanHead(std::string_view buffered, size_t& scanned);

// The head with its final CRLF CRLF. Refused: a byte NUL or a CR not before
// LF anywhere, a line not ended by CRLF, a folded field line, a field line
// without a colon or with a name that is no token (a blank before the
// colon), a value with a control byte other than HTAB, more than one Host,
// a Content-Length that is not digits or differs between its lines,
// Transfer-Encoding with Content-Length, Transfer-Encoding on an HTTP/1.0
// request, a Transfer-Encoding other than one "chunked", and a target in
// absolute form ("http://host:port/path", RFC 9112 3.2.2) without a host
// or with user information.
HeadCheck CheckHead(std::string_view head);

// Whether one field line (without its CRLF) is sound: also what every
// trailer line must be.
bool SoundFieldLine(std::string_view line);

// A chunk-size line without its CRLF: hex digits alone, or followed by
// extensions (";", after blanks at most), which are ignored. None when it
// is anything else or its size reaches kBodyLimit.
std::optional<uint64_t> ChunkSize(std::string_view line);

}  // namespace quorlane::server::internal
