#pragma once

// The front end's static build, compiled into the daemon, and the rules for
// answering a request for it. Knows no HTTP library: the server hands in the
// method, path and the few request headers that matter and writes out the
// Answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlane::web {

// One embedded file.
struct File {
  std::string_view Path;         // relative to the build folder, "index.html", "_next/x.js"
  std::string_view Data;         // the bytes, alive for the whole program
  std::string_view ContentType;  // from the extension
  std::string_view ETag;         // a strong validator of the bytes, quoted
};

// The embedded tree, read-only; empty when the program was built without the
// front end's build folder.
const std::vector<File>& Files();

// Exact lookup of a relative path; nothing outside the tree can match.
const File* Find(std::string_view relPath);

// Whether index.html is embedded (decided once).
bool Built();

// The page a daemon without a front end answers with 503.
std::string_view NotBuiltPage();

struct Request {
  std::string_view Method;       // "GET" or "HEAD"
  std::string_view Path;         // the decoded request path, beginning with "/"
  std::string_view Range;        // the Range header, "" when absent
  std::string_view IfNoneMatch;  // the If-None-Match header, "" when absent
  std::string_view IfRange;      // the If-Range header, "" when absent
};

struct Answer {
  int Status = 200;
  // Content-Type whenever there is a body to describe; never Content-Length,
  // which the server takes from Body.
  std::vector<std::pair<std::string, std::string>> Headers;
  // A view into the embedded bytes or the page, filled for HEAD as well: the
  // server sends its length and drops the bytes. Empty for 304 and 416.
  std::string_view Body;
};

// The front-end route: without a build, 503 with NotBuiltPage as
// "text/html; charset=utf-8" for every request. With one, a path that names
// no file (a client-side route, a folder, a name ending in "/") answers
// index.html; a file answers its bytes with its content type, its ETag,
// "Accept-Ranges: bytes", "Cache-Control: no-cache" and
// "X-Content-Type-Options: nosniff"; 304 for an If-None-Match that matches
// (weakly, in a list, or "*"), and 206 with Content-Range for one satisfiable
// byte range (416 with "bytes */<size>" for an unsatisfiable one; a malformed
// Range, several ranges or an If-Range other than the ETag answer the whole
// file). Never 404, never a listing.
Answer Serve(const Request& req);

namespace internal {

// Serve over another tree, sorted by Path as every generated table is (built
// is whether it holds index.html), for tests of the fallback, the validators
// and the ranges.
Answer ServeFrom(const std::vector<File>& files, bool built, const Request& req);

}  // namespace internal

}  // namespace quorlane::web
