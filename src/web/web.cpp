#include "web/web.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace quorlane::web {

namespace internal {
// Generated from web/out by embed_web.cmake.
const std::vector<File>& EmbeddedFiles();
}  // namespace internal

namespace {

constexpr std::string_view kNotBuiltPage =
    R"(<!doctype html>
<html lang="en"><meta charset="utf-8"><title>quorlane — frontend not built</title>
<style>body{font:14px/1.6 ui-monospace,monospace;max-width:44rem;margin:4rem auto}h1{font-size:1rem}</style>
<h1>No frontend embedded in this binary</h1>
<p>The server is running; the JSON API and the SSE stream work normally. Only the static UI is missing: this binary was built without the frontend's static export.</p>
<pre>cd web &amp;&amp; npm ci  # once per checkout: dependencies
make build            # rebuild with the export embedded</pre>
<p><code>cd web &amp;&amp; npm run dev</code> skips this entirely and serves the UI from Vite's own dev server.</p>
</html>
)";

constexpr std::string_view kIndex = "index.html";

const File* findIn(const std::vector<File>& files, std::string_view relPath) {
  auto it = std::ranges::lower_bound(files, relPath, {}, &File::Path);
  return it != files.end() && it->Path == relPath ? &*it : nullptr;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return std::ranges::equal(s.substr(0, prefix.size()), prefix, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// Whether an If-None-Match list names etag: "*", or any tag equal to it once
// W/ is dropped on both sides (the weak comparison). Parsing stops at the
// first element that is no entity tag.
bool noneMatchHits(std::string_view header, std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  std::string_view rest = header;
  while (true) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ','))
      rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (rest.front() == '*') return true;
    if (rest.starts_with("W/")) rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (rest.substr(0, close + 1) == etag) return true;
    rest.remove_prefix(close + 1);
  }
}

// A decimal position; one too large for 64 bits saturates, which still
// compares right against any size.
std::optional<uint64_t> parsePos(std::string_view s) {
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Range {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// One byte range of a file of size bytes. Anything but a single well-formed
// range (no header, another unit, a syntax error, last before first, several
// ranges) answers the whole file.
Range parseRange(std::string_view header, uint64_t size) {
  header = base::TrimSpace(header);
  if (!startsWithNoCase(header, "bytes=")) return {};
  std::string_view set = header.substr(6);
  std::string_view wanted;
  int count = 0;
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view element = base::TrimSpace(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (element.empty()) continue;  // lists allow empty elements
    wanted = element;
    ++count;
  }
  if (count != 1) return {};
  size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view firstText = wanted.substr(0, dash);
  std::string_view lastText = wanted.substr(dash + 1);

  if (firstText.empty()) {  // the last n bytes
    auto n = parsePos(lastText);
    if (!n) return {};
    if (*n == 0 || size == 0) return {Range::Unsatisfiable};
    return {Range::Part, size - std::min(*n, size), size - 1};
  }
  auto first = parsePos(firstText);
  if (!first) return {};
  uint64_t last = std::numeric_limits<uint64_t>::max();
  if (!lastText.empty()) {
    auto l = parsePos(lastText);
    if (!l || *l < *first) return {};
    last = *l;
  }
  if (*first >= size) return {Range::Unsatisfiable};
  return {Range::Part, *first, std::min(last, size - 1)};
}

Answer notBuilt() {
  Answer a;
  a.Status = 503;
  a.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
  a.Body = kNotBuiltPage;
  return a;
}

// The validators and caching rules every answer for a file carries.
void addFileHeaders(Answer& a, const File& f) {
  a.Headers.emplace_back("ETag", std::string(f.ETag));
  a.Headers.emplace_back("Accept-Ranges", "bytes");
  a.Headers.emplace_back("Cache-Control", "no-cache");
  a.Headers.emplace_back("X-Content-Type-Options", "nosniff");
}

Answer serveFile(const File& f, const Request& req) {
  Answer a;
  if (!req.IfNoneMatch.empty() && noneMatchHits(req.IfNoneMatch, f.ETag)) {
    a.Status = 304;
    addFileHeaders(a, f);
    return a;
  }
  Range range;
  // If-Range takes only a strong, exact ETag; a date never matches, as the
  // tree has no modification times.
  if (!req.Range.empty() && (req.IfRange.empty() || base::TrimSpace(req.IfRange) == f.ETag))
    range = parseRange(req.Range, f.Data.size());

  switch (range.kind) {
    case Range::Unsatisfiable:
      a.Status = 416;
      a.Headers.emplace_back("Content-Range", fmt::format("bytes */{}", f.Data.size()));
      addFileHeaders(a, f);
      return a;
    case Range::Part:
      a.Status = 206;
      a.Headers.emplace_back("Content-Type", std::string(f.ContentType));
      a.Headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", range.first, range.last, f.Data.size()));
      addFileHeaders(a, f);
      a.Body = f.Data.substr(range.first, range.last - range.first + 1);
      return a;
    case Range::Whole:
      break;
  }
  a.Status = 200;
  a.Headers.emplace_back("Content-Type", std::string(f.ContentType));
  addFileHeaders(a, f);
  a.Body = f.Data;
  return a;
}

}  // namespace

const std::vector<File>& Files() {
  return internal::EmbeddedFiles();
}

const File* Find(std::string_view relPath) {
  return findIn(Files(), relPath);
}

bool Built() {
  static const bool built = Find(kIndex) != nullptr;
  return built;
}

std::string_view NotBuiltPage() {
  return kNotBuiltPage;
}

Answer Serve(const Request& req) {
  return internal::ServeFrom(Files(), Built(), req);
}

namespace internal {

Answer ServeFrom(const std::vector<File>& files, bool built, const Request& req) {
  if (!built) return notBuilt();
  const File* f = nullptr;
  // Only exact names of files match: a folder, a trailing "/", an empty
  // segment or ".." finds nothing and gets the page, which routes itself.
  if (req.Path != "/" && req.Path.starts_with('/')) f = findIn(files, req.Path.substr(1));
  if (f == nullptr) f = findIn(files, kIndex);
  if (f == nullptr) return notBuilt();  // built claimed without index.html
  return serveFile(*f, req);
}

}  // namespace internal

}  // namespace quorlane::web
