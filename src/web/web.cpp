#include "web/web.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/static_file.hpp"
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
<p><code>cd web &amp;&amp; npm run dev</code> skips this entirely and serves the UI from Vite's own dev server; start the daemon with QUORLANE_DEV_ORIGIN set to its origin.</p>
</html>
)";

constexpr std::string_view kIndex = "index.html";

const File* findIn(const std::vector<File>& files, std::string_view relPath) {
  auto it = std::ranges::lower_bound(files, relPath, {}, &File::Path);
  return it != files.end() && it->Path == relPath ? &*it : nullptr;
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
  // One range at most: several answer the whole file. If-Range takes only
  // a strong, exact ETag; a date never matches, as the tree has no
  // modification times.
  base::RangeRequest range;
  if (!req.Range.empty() && (req.IfRange.empty() || base::TrimSpace(req.IfRange) == f.ETag))
    range = base::ParseByteRanges(req.Range, f.Data.size());
  if (range.Elements != 1) range = {};

  switch (range.kind) {
    case base::RangeRequest::Unsatisfiable:
      a.Status = 416;
      a.Headers.emplace_back("Content-Range", fmt::format("bytes */{}", f.Data.size()));
      addFileHeaders(a, f);
      return a;
    case base::RangeRequest::Partial: {
      const base::ByteRange& r = range.Ranges.front();
      a.Status = 206;
      a.Headers.emplace_back("Content-Type", std::string(f.ContentType));
      a.Headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", r.First, r.Last, f.Data.size()));
      addFileHeaders(a, f);
      a.Body = f.Data.substr(r.First, r.Length());
      return a;
    }
    case base::RangeRequest::Whole:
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
