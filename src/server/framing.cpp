/*
 * Decides where an HTTP/1.x request head ends, whether it may be accepted, and how the body after
 * it is delimited. ScanHead works on a growing buffer and keeps its place in the caller's counter;
 * CheckHead then takes one whole head, blank line included, and repeats the line-ending checks
 * rather than rely on that scan. CheckHead passes each field line through SoundFieldLine and
 * reports body framing, whether the connection closes, and, for absolute targets and HTTP/1.0, a
 * replacement head. ChunkSize reads the size lines of a chunked body.
 */
#include "server/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/text.hpp"

namespace quorlane::server::internal {
namespace {

bool tokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible, a blank, or a byte of a non-ASCII text: anything but control bytes.
bool fieldChar(unsigned char c) {
  // Takes unsigned char because bytes from 0x80 up would be negative in a signed char and fail the
  // 0x20 comparison.
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Expects digits only. Stopping at kBodyLimit keeps the multiplication from running on with long
// input, so a result equal to the limit means "that much or more".
uint64_t saturatedDecimal(std::string_view digits) {
  uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n >= kBodyLimit) return kBodyLimit;
  }
  return n;
}

// Whether a Connection value lists token, in any case.
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // With no comma left, substr takes the whole remainder. "keep-alive, Close" is compared as
    // "keep-alive", then as "Close" once its blank is trimmed.
    if (equalFold(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A target in absolute form split into its authority and the origin form
// of the rest; none for a target in another form. An empty authority marks
// one that is refused.
struct AbsoluteTarget {
  std::string_view authority;
  std::string origin;
};
std::optional<AbsoluteTarget> absoluteTarget(std::string_view target) {
  size_t scheme = 0;
  if (target.size() >= 7 && equalFold(target.substr(0, 7), "http://")) scheme = 7;
  if (target.size() >= 8 && equalFold(target.substr(0, 8), "https://")) scheme = 8;
  if (scheme == 0) return std::nullopt;
  const std::string_view rest = target.substr(scheme);
  const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  AbsoluteTarget out{rest.substr(0, end), std::string(rest.substr(end))};
  if (out.authority.find('@') != std::string_view::npos) out.authority = {};
  if (out.origin.empty() || out.origin.front() != '/') out.origin.insert(0, "/");
  return out;
}

}  // namespace

// Takes the line without its CRLF. The name needs at least one character and no blank before the
// colon; the value may be empty.
bool SoundFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!tokenChar(static_cast<unsigned char>(line[i]))) return false;
  for (size_t i = colon + 1; i < line.size(); ++i)
    if (!fieldChar(static_cast<unsigned char>(line[i]))) return false;
  return true;
}

// Returns nothing for a malformed head, 0 when more bytes are needed, else the head's length with
// its blank line: 18 for "GET / HTTP/1.1\r\n\r\n". Earlier bytes must stay in the buffer between
// calls, since the checks at '\n' look back up to three bytes.
std::optional<size_t> ScanHead(std::string_view buffered, size_t& scanned) {
  size_t i = scanned;
  for (; i < buffered.size(); ++i) {
    const char c = buffered[i];
    if (c == '\0') return std::nullopt;
    if (c == '\r') {
      // Leaves scanned on this '\r', so the next call examines it again together with its
      // successor.
      if (i + 1 == buffered.size()) break;  // the byte after it decides
      if (buffered[i + 1] != '\n') return std::nullopt;
    } else if (c == '\n') {
      if (i == 0 || buffered[i - 1] != '\r') return std::nullopt;
      if (i >= 3 && buffered.substr(i - 3, 4) == "\r\n\r\n") {
        scanned = i + 1;
        return i + 1;
      }
    }
  }
  scanned = i;
  return 0;
}

HeadCheck CheckHead(std::string_view head) {
  HeadCheck refused;
  if (!head.ends_with("\r\n\r\n")) return refused;
  // Every line ends in CRLF, and neither byte appears alone.
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return refused;
    if (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return refused;
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return refused;
  }
  size_t pos = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, pos);
  if (requestLine.empty()) return refused;
  for (char c : requestLine)
    if (c != ' ' && !fieldChar(static_cast<unsigned char>(c))) return refused;
  const std::string_view version = requestLine.substr(requestLine.rfind(' ') + 1);
  const size_t targetAt = requestLine.find(' ') + 1;
  const auto absolute =
      targetAt == 0 || targetAt > requestLine.rfind(' ')
          ? std::nullopt
          : absoluteTarget(requestLine.substr(targetAt, requestLine.rfind(' ') - targetAt));
  if (absolute && absolute->authority.empty()) return refused;
  const bool http10 = version == "HTTP/1.0";
  bool asksClose = false, asksKeepAlive = false;
  // The field lines as the library is to read them, when the head is
  // rewritten.
  std::string fields;

  int hosts = 0;
  std::optional<uint64_t> length;
  bool lengthsDiffer = false;
  std::string codings;
  bool transferEncoding = false;
  pos += 2;
  // The search for a line end can't fail, because the head is known to end in an empty line, and
  // that line stops the loop.
  while (true) {
    const size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (blank(line.front()) || !SoundFieldLine(line)) return refused;
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalFold(name, "Host")) {
      ++hosts;
      // Dropped because the rewritten head names the authority as Host instead. It has been
      // counted already, so duplicates are still refused.
      if (absolute) continue;
    } else if (equalFold(name, "Connection")) {
      asksClose = asksClose || listsToken(value, "close");
      asksKeepAlive = asksKeepAlive || listsToken(value, "keep-alive");
      // Left out of the copied fields, since the rewritten head states keep-alive itself when it
      // applies.
      if (http10) continue;
    } else if (equalFold(name, "Content-Length")) {
      if (value.empty() || !base::AllDigits(value)) return refused;
      const uint64_t n = saturatedDecimal(value);
      // Repeated lengths pass if their values agree, so "5" and "005" count as the same; one
      // mismatch stays recorded.
      lengthsDiffer = lengthsDiffer || (length && *length != n);
      length = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      // Several lines are joined as one list, so "chunked" sent twice becomes "chunked,chunked"
      // and fails the comparison below. The flag, not codings.empty(), marks an earlier line,
      // because its value may have been empty.
      if (transferEncoding) codings += ',';
      codings += value;
      transferEncoding = true;
    }
    fields.append(line).append("\r\n");
  }
  if (hosts > 1 || lengthsDiffer) return refused;

  HeadCheck sound{.sound = true};
  // A close token wins over keep-alive. Without either, HTTP/1.0 closes and other versions stay
  // open.
  sound.closes = asksClose || (http10 && !asksKeepAlive);
  if (absolute || http10) {
    const std::string_view method = requestLine.substr(0, targetAt);
    sound.rewritten = absolute ? fmt::format("{}{} {}\r\nHost: {}\r\n", method, absolute->origin,
                                             version, absolute->authority)
                               : fmt::format("{}\r\n", requestLine);
    // The library keeps an HTTP/1.0 connection for this spelling alone.
    if (http10 && !sound.closes) sound.rewritten += "Connection: Keep-Alive\r\n";
    sound.rewritten += fields;
    sound.rewritten += "\r\n";
  }
  if (transferEncoding) {
    // One coding, chunked: any other list would have to be undone (or is
    // no framing at all), and a length beside it says two different things.
    if (length || version == "HTTP/1.0" || !equalFold(trimBlanks(codings), "chunked"))
      return refused;
    sound.framing.kind = Framing::Kind::Chunked;
  } else if (length) {
    // The length may be the capped value, so kBodyLimit here stands for any declared length at or
    // above it.
    sound.framing = {Framing::Kind::Length, *length};
  }
  return sound;
}

// Expects the line without its CRLF. "1a;x=1" reads 1, then 1 * 16 + 10 = 26, and the extension is
// checked but discarded.
std::optional<uint64_t> ChunkSize(std::string_view line) {
  uint64_t size = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    // Tested before multiplying, so the new size always stays below kBodyLimit and can't overflow.
    if (size >= kBodyLimit / 16) return std::nullopt;
    size = size * 16 + static_cast<uint64_t>(digit);
  }
  if (i == 0) return std::nullopt;
  // Blanks after the digits are accepted only ahead of a ';': "5 ;a" is 5, while "5 " is refused.
  std::string_view rest = line.substr(i);
  if (rest.empty()) return size;
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  for (char c : rest)
    if (!fieldChar(static_cast<unsigned char>(c))) return std::nullopt;
  return size;
}

}  // namespace quorlane::server::internal
