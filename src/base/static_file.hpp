#pragma once

// The rules of answering for a file as a static file server does, without
// any HTTP library: byte ranges, HTTP dates and conditional requests. The
// front end's embedded files and the capture videos are both served on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace quorlane::base {

struct ByteRange {
  uint64_t First = 0;
  uint64_t Last = 0;  // inclusive
  uint64_t Length() const { return Last - First + 1; }
};

struct RangeRequest {
  enum Kind {
    Whole,          // no Range, another unit or a malformed one: the whole file
    Partial,        // Ranges holds every satisfiable range
    Unsatisfiable,  // well-formed, but nothing of the file is asked for
  };
  Kind kind = Whole;
  std::vector<ByteRange> Ranges;  // in the header's order, last bytes clamped to the file
  size_t Elements = 0;            // the non-empty elements of the header's list
};

// A Range header against a file of size bytes: "bytes=" (letter case
// ignored), then a list of "first-last", "first-" and "-suffix" elements with
// optional blanks and empty elements. Any element that does not parse (or
// ends before it begins) makes the whole header count as absent. Elements
// starting at or past the end are dropped; when none is left, Unsatisfiable.
RangeRequest ParseByteRanges(std::string_view header, uint64_t size);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string FormatHTTPDate(SysSeconds t);
// The IMF form above, the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT") and the asctime form ("Sun Nov  6 08:49:37 1994"); none for
// anything else.
std::optional<SysSeconds> ParseHTTPDate(std::string_view text);

// The request headers a conditional answer depends on ("" when absent).
struct Conditions {
  std::string_view Method;
  std::string_view IfMatch;
  std::string_view IfNoneMatch;
  std::string_view IfModifiedSince;
  std::string_view IfUnmodifiedSince;
  std::string_view IfRange;
};

// What the file can be compared by.
struct Validators {
  std::string_view ETag;               // quoted, "" when the file has none
  std::optional<SysSeconds> Modified;  // none when unknown
};

enum class Precondition {
  Proceed,      // answer as usual
  NotModified,  // 304 (GET and HEAD)
  Failed,       // 412
};

// The checks in their standard order: If-Match (else If-Unmodified-Since)
// may fail the request; If-None-Match (else, for GET and HEAD,
// If-Modified-Since) may make it 304 (412 for other methods). "*" matches
// any file. Dates compare at whole seconds; one that does not parse is
// ignored.
Precondition CheckPreconditions(const Conditions& c, const Validators& v);

// Whether a Range is honoured under If-Range: always when If-Range is
// absent; for an entity tag only a strong, exact match; for a date only the
// file's own modification time to the second.
bool RangeApplies(std::string_view ifRange, const Validators& v);

}  // namespace quorlane::base
