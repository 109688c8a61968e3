/*
 * Checks the embedded front-end tree and the answers made from it. Most cases run over a small
 * fixture tree: get hands a request to internal::ServeFrom with the built flag set, and header and
 * fixtureFile pick out what to compare. The WebReal tests go through the public Files, Find, Built
 * and Serve instead, and need a front-end build. Many expected values are the literal bytes and
 * sizes of fixture files, so changing a fixture means changing the tables here too. The tests
 * share only constant tables and depend on no order.
 */
#include "web/web.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::web {

namespace internal {
// testdata/out, through the same embed step as web/out.
const std::vector<File>& FixtureFiles();
}  // namespace internal

namespace {

namespace fs = std::filesystem;

const std::vector<File>& fixture() {
  return internal::FixtureFiles();
}

// Searches linearly, so it works even when the table is out of order, which expectTreeIsDisk
// checks on its own. A path missing from the fixture throws with its name, so a typo in a case
// table does not end in a dereferenced end iterator.
const File& fixtureFile(std::string_view path) {
  auto it = std::ranges::find(fixture(), path, &File::Path);
  if (it == fixture().end()) throw std::runtime_error("no fixture file " + std::string(path));
  return *it;
}

// The parameters follow the field order of Request, with Range before If-None-Match, so a test of
// If-None-Match alone passes "" for the range. The answer's body views the embedded bytes and not
// the arguments, so a temporary string may be passed as the path.
Answer get(std::string_view path, std::string_view range = "", std::string_view ifNoneMatch = "",
           std::string_view ifRange = "") {
  return internal::ServeFrom(fixture(), true, {"GET", path, range, ifNoneMatch, ifRange});
}

// Names are compared exactly, case included. nullopt keeps a header that was not sent apart from
// one sent with an empty value, which lets the tests assert absence.
std::optional<std::string> header(const Answer& a, std::string_view name) {
  for (const auto& [k, v] : a.Headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Every regular file below dir but the top-level placeholder, by relative
// path with "/" separators.
std::vector<std::pair<std::string, std::string>> treeOnDisk(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing folder counts as an empty tree, so it compares equal to an empty table instead of
  // throwing from the iterator.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The iterator also yields the folders themselves, which have no entry in the embedded table.
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).generic_string();
    // rel is the whole relative path, so a ".gitkeep" inside a subfolder is not skipped and would
    // have to be embedded.
    if (rel == ".gitkeep") continue;
    out.emplace_back(rel, testutil::ReadFile(e.path()));
  }
  // Directory iteration has no defined order. Sorting the pairs puts them in path order, the same
  // order the embedded table must have.
  std::ranges::sort(out);
  return out;
}

// Checks names and bytes in both directions: an extra, missing or altered file makes the two lists
// differ. The embedded list is left in table order, so an unsorted table fails the second
// expectation as well as the first.
void expectTreeIsDisk(const std::vector<File>& files, const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> embedded;
  for (const auto& f : files) embedded.emplace_back(std::string(f.Path), std::string(f.Data));
  // Lookup relies on this order.
  EXPECT_TRUE(std::ranges::is_sorted(files, {}, &File::Path));
  EXPECT_EQ(embedded, treeOnDisk(dir));
}

TEST(WebEmbed, FixtureTreeIsTheFilesOnDiskByteForByte) {
  // The placeholder must really be in the fixture folder; otherwise its absence from the embedded
  // tree would prove nothing.
  ASSERT_TRUE(fs::exists(fs::path(QUORLANE_WEB_FIXTURE_DIR) / ".gitkeep"));
  expectTreeIsDisk(fixture(), QUORLANE_WEB_FIXTURE_DIR);
  // Binary bytes, a NUL among them, and an empty file survive the step.
  EXPECT_EQ(fixtureFile("favicon.ico").Data,
            std::string_view("\0\0\1\0\1\0\x10\x10\0\0\xff\xfe", 12));
  // An empty file still needs an entry of its own: had the embed step dropped it, fixtureFile
  // would throw here.
  EXPECT_EQ(fixtureFile("assets/empty.txt").Data, "");
  // ByteRanges relies on this content: 20 different bytes, so a slice shows its own offset, with
  // "a" standing at offset 10.
  EXPECT_EQ(fixtureFile("nested/deeper/range.txt").Data, "0123456789abcdefghij");
}

TEST(WebEmbed, ContentTypeFollowsTheExtension) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript; charset=utf-8"},
      {"assets/style.css", "text/css; charset=utf-8"},
      {"nested/deeper/range.txt", "text/plain; charset=utf-8"},
      {"favicon.ico", "image/x-icon"},
      {"assets/blob.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(fixtureFile(path).ContentType, type) << path;
    // Request paths begin with "/" while table paths are relative, hence the prefix. The type is
    // checked in the answer as well as in the table, and a missing header fails too, since nullopt
    // equals no string.
    EXPECT_EQ(header(get(std::string("/") + std::string(path)), "Content-Type"), type) << path;
  }
}

TEST(WebEmbed, ETagsAreStrongQuotedAndFollowTheBytes) {
  for (const auto& f : fixture()) {
    // The pattern has to match the whole tag: a quote, 32 lowercase hex digits, a quote. A "W/"
    // prefix would fail, and must, because If-Range accepts only strong tags.
    EXPECT_THAT(std::string(f.ETag), ::testing::MatchesRegex("\"[0-9a-f]{32}\"")) << f.Path;
  }
  // 404/index.html is a byte copy of 404.html; every other pair differs.
  EXPECT_EQ(fixtureFile("404.html").ETag, fixtureFile("404/index.html").ETag);
  EXPECT_NE(fixtureFile("index.html").ETag, fixtureFile("404.html").ETag);
  EXPECT_NE(fixtureFile("assets/app.js").ETag, fixtureFile("assets/style.css").ETag);
}

// The table expects paths to be matched as they stand, without normalization. "/assets//app.js"
// and "/./favicon.ico" would reach a file in a file system, but here they name no entry and get
// the page. A trailing "/" likewise turns "/assets/app.js" into a path that names no file.
TEST(WebServe, PathsThatNameNoFileAnswerTheIndex) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/tasks/7", "index.html"},
      {"/runs", "index.html"},
      {"/assets/", "index.html"},
      {"/assets", "index.html"},
      {"/404", "index.html"},  // a folder with an index of its own is still a folder
      {"/404/", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets/app.js/", "index.html"},
      {"/assets//app.js", "index.html"},
      {"/404.html", "404.html"},
      {"/404/index.html", "404/index.html"},
      {"/favicon.ico", "favicon.ico"},
      {"/nested/deeper/range.txt", "nested/deeper/range.txt"},
      {"/../index.html", "index.html"},
      {"/assets/../favicon.ico", "index.html"},
      {"/./favicon.ico", "index.html"},
      {"//x", "index.html"},
      {"//favicon.ico", "index.html"},
      {"/.gitkeep", "index.html"},
      {"", "index.html"},
  };
  for (const auto& [path, served] : cases) {
    Answer a = get(path);
    const File& f = fixtureFile(served);
    EXPECT_EQ(a.Status, 200) << path;
    // Comparing addresses shows that the body is a view of the embedded bytes; equal content would
    // also pass for a copy.
    EXPECT_EQ(a.Body.data(), f.Data.data()) << path << " should serve " << served;
    EXPECT_EQ(a.Body.size(), f.Data.size()) << path;
    // A client-side route carries the tag of index.html, the file actually served, so revalidating
    // any such route works against the page.
    EXPECT_EQ(header(a, "ETag"), f.ETag) << path;
  }
}

TEST(WebServe, FileAnswersCarryValidatorsAndCachingRules) {
  Answer a = get("/assets/app.js");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "console.log(\"fixture app\");\n");
  EXPECT_EQ(header(a, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(a, "ETag"), fixtureFile("assets/app.js").ETag);
  EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(a, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");
  // Content-Range describes a part of a file, so an answer with the whole file must not have it.
  EXPECT_EQ(header(a, "Content-Range"), std::nullopt);
  EXPECT_EQ(header(a, "Content-Length"), std::nullopt);  // the server's job
}

TEST(WebServe, IfNoneMatchAnswersNotModified) {
  const std::string tag(fixtureFile("assets/app.js").ETag);
  const std::string other(fixtureFile("assets/style.css").ETag);
  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  // A tag is 34 characters long, so substr(1, 32) leaves the bare hex digits without quotes. The
  // row with an extra quote in front starts with two quotes in a row, so the real tag is no longer
  // a list element of its own. Both must get the full file rather than a 304.
  const std::vector<Case> cases = {
      {tag, 304},
      {"W/" + tag, 304},  // weak comparison
      {other + ", " + tag, 304},
      {other + ",W/" + tag + " , \"zzz\"", 304},
      {"*", 304},
      {other, 200},
      {"W/" + other, 200},
      {tag.substr(1, tag.size() - 2), 200},  // unquoted is no entity tag
      {"\"" + tag, 200},
      {"garbage, " + tag, 200},  // parsing stops at the first non-tag
  };
  for (const auto& c : cases) {
    Answer a = get("/assets/app.js", "", c.ifNoneMatch);
    EXPECT_EQ(a.Status, c.status) << c.ifNoneMatch;
    // The tag is expected with 304 as well as 200, so the client learns which stored copy is still
    // current.
    EXPECT_EQ(header(a, "ETag"), tag) << c.ifNoneMatch;
    if (c.status == 304) {
      EXPECT_TRUE(a.Body.empty()) << c.ifNoneMatch;
      EXPECT_EQ(header(a, "Content-Type"), std::nullopt) << c.ifNoneMatch;
    } else {
      EXPECT_EQ(a.Body, fixtureFile("assets/app.js").Data) << c.ifNoneMatch;
    }
  }
  // The validator of a client route is the page's own.
  EXPECT_EQ(get("/tasks/7", "", std::string(fixtureFile("index.html").ETag)).Status, 304);
  // The tag belongs to app.js, and the route serves index.html, so it must not match.
  EXPECT_EQ(get("/tasks/7", "", tag).Status, 200);
  // A matching validator wins over a Range.
  EXPECT_EQ(get("/assets/app.js", "bytes=0-3", tag).Status, 304);
}

TEST(WebServe, ByteRanges) {
  // nested/deeper/range.txt holds "0123456789abcdefghij" (20 bytes).
  const std::string tag(fixtureFile("nested/deeper/range.txt").ETag);
  // An empty contentRange means that the header must be absent, not that it is ignored.
  struct Case {
    std::string range;
    std::string ifRange;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
  };
  const std::string whole = "0123456789abcdefghij";
  // Both ends of a range are inclusive: "bytes=0-4" is five bytes. A suffix counts from the end,
  // so "-3" starts at 20 - 3 = 17, and "-50" is cut to the whole file. A number too large for an
  // integer type is still a number: as the last position it is clamped to 19, as the first it lies
  // past the end and gives 416. Bad syntax, by contrast, makes the header count for nothing and
  // gives 200.
  const std::vector<Case> cases = {
      {"bytes=0-4", "", 206, "01234", "bytes 0-4/20"},
      {"bytes=5-5", "", 206, "5", "bytes 5-5/20"},
      {"bytes=10-19", "", 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes=15-99", "", 206, "fghij", "bytes 15-19/20"},  // last clamped
      {"bytes=15-99999999999999999999999", "", 206, "fghij", "bytes 15-19/20"},
      {"bytes=18-", "", 206, "ij", "bytes 18-19/20"},
      {"bytes=0-", "", 206, whole, "bytes 0-19/20"},
      {"bytes=-3", "", 206, "hij", "bytes 17-19/20"},
      {"bytes=-50", "", 206, whole, "bytes 0-19/20"},
      {"BYTES = 1-2", "", 200, whole, std::nullopt},
      {"Bytes=1-2", "", 206, "12", "bytes 1-2/20"},
      {" bytes= 1-2 ,", "", 206, "12", "bytes 1-2/20"},  // OWS and an empty element
      {"bytes=20-", "", 416, "", "bytes */20"},
      {"bytes=20-25", "", 416, "", "bytes */20"},
      {"bytes=99999999999999999999999-", "", 416, "", "bytes */20"},
      {"bytes=-0", "", 416, "", "bytes */20"},
      {"bytes=5-2", "", 200, whole, std::nullopt},  // last before first
      {"bytes=", "", 200, whole, std::nullopt},
      {"bytes=a-b", "", 200, whole, std::nullopt},
      {"bytes=1-2x", "", 200, whole, std::nullopt},
      {"bytes=+1-2", "", 200, whole, std::nullopt},
      {"bytes=--1", "", 200, whole, std::nullopt},
      {"bytes=3", "", 200, whole, std::nullopt},
      {"items=0-4", "", 200, whole, std::nullopt},
      {"0-4", "", 200, whole, std::nullopt},
      {"bytes=0-1,4-5", "", 200, whole, std::nullopt},
      {"bytes=0-1, 30-40", "", 200, whole, std::nullopt},
      {"bytes=0-4", tag, 206, "01234", "bytes 0-4/20"},
      {"bytes=0-4", " " + tag + " ", 206, "01234", "bytes 0-4/20"},
      {"bytes=0-4", "\"stale\"", 200, whole, std::nullopt},
      {"bytes=0-4", "W/" + tag, 200, whole, std::nullopt},  // If-Range compares strongly
      {"bytes=0-4", "Wed, 21 Oct 2026 07:28:00 GMT", 200, whole, std::nullopt},
      {"bytes=30-", "\"stale\"", 200, whole, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in every failure below, since the expectations themselves do not print the
    // range.
    SCOPED_TRACE("Range: " + c.range + " If-Range: " + c.ifRange);
    Answer a = get("/nested/deeper/range.txt", c.range, "", c.ifRange);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, c.body);
    EXPECT_EQ(header(a, "Content-Range"), c.contentRange);
    EXPECT_EQ(header(a, "ETag"), tag);
    EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
    // A 416 has no body to describe, so its Content-Type is left unchecked.
    if (c.status != 416) {
      EXPECT_EQ(header(a, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Nothing of an empty file can be asked for.
  for (std::string_view r : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
    Answer a = get("/assets/empty.txt", r);
    EXPECT_EQ(a.Status, 416) << r;
    // The size is reported even when it is 0. With no first byte to start from, neither an open
    // range nor a suffix can be satisfied.
    EXPECT_EQ(header(a, "Content-Range"), "bytes */0") << r;
  }
  // A range of a client route applies to the page.
  Answer page = get("/tasks/7", "bytes=0-8");
  EXPECT_EQ(page.Status, 206);
  // Positions 0 to 8 inclusive are 9 bytes, hence the length in substr.
  EXPECT_EQ(page.Body, fixtureFile("index.html").Data.substr(0, 9));
}

TEST(WebServe, HeadAnswersLikeGet) {
  const std::string tag(fixtureFile("favicon.ico").ETag);
  // The four rows reach the four statuses a built tree can give: 200, 206, 416, since offset 50 is
  // past the icon's 12 bytes, and 304.
  for (const auto& [range, ifNoneMatch] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"bytes=1-2", ""}, {"bytes=50-", ""}, {"", tag}}) {
    Answer g =
        internal::ServeFrom(fixture(), true, {"GET", "/favicon.ico", range, ifNoneMatch, ""});
    Answer h =
        internal::ServeFrom(fixture(), true, {"HEAD", "/favicon.ico", range, ifNoneMatch, ""});
    EXPECT_EQ(h.Status, g.Status) << range << ifNoneMatch;
    EXPECT_EQ(h.Headers, g.Headers) << range << ifNoneMatch;
    // Filled so the server can send its length.
    EXPECT_EQ(h.Body, g.Body) << range << ifNoneMatch;
  }
}

TEST(WebNotBuilt, EveryRequestAnswersTheNotBuiltPage) {
  const std::vector<File> empty;
  for (std::string_view method : {"GET", "HEAD"}) {
    for (std::string_view path :
         {"/", "/index.html", "/tasks/7", "/favicon.ico", "/assets/", "/../x", "//x", ""}) {
      // With a build, "*" would give 304 and the range would otherwise give a part of the file.
      // Both are sent to show that neither is looked at when there is no build.
      Answer a = internal::ServeFrom(empty, false, {method, path, "bytes=0-3", "*", ""});
      EXPECT_EQ(a.Status, 503) << method << " " << path;
      // Compares the complete list, so any further header, such as an ETag, fails. The outer
      // parentheses keep the macro from splitting its arguments at the commas inside the braces.
      EXPECT_EQ(a.Headers, (decltype(a.Headers){{"Content-Type", "text/html; charset=utf-8"}}))
          << method << " " << path;
      EXPECT_EQ(a.Body, NotBuiltPage()) << method << " " << path;
    }
  }
  // The flag decides, not the tree: a tree that holds no page is not built.
  EXPECT_EQ(internal::ServeFrom(fixture(), false, {"GET", "/favicon.ico", "", "", ""}).Status, 503);
}

TEST(WebNotBuilt, PageSaysWhatIsMissingAndHowToBuildIt) {
  const std::string page(NotBuiltPage());
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_THAT(page, ::testing::HasSubstr("<title>quorlane \u2014 frontend not built</title>"));
  EXPECT_THAT(page, ::testing::HasSubstr(">No frontend embedded in this binary</h1>"));
  EXPECT_THAT(page, ::testing::HasSubstr("JSON API and the SSE stream work normally"));
  // The page is compared as HTML source, where the "&&" of a shell command is written with
  // entities.
  EXPECT_THAT(page, ::testing::HasSubstr("cd web &amp;&amp; npm ci"));
  EXPECT_THAT(page, ::testing::HasSubstr("make build"));
  EXPECT_THAT(page, ::testing::HasSubstr("cd web &amp;&amp; npm run dev"));
  EXPECT_THAT(page, ::testing::HasSubstr("QUORLANE_DEV_ORIGIN"));
  EXPECT_THAT(page, ::testing::HasSubstr("max-width:44rem"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

// The program's own tree is web/out as it was at build time; the Makefile
// builds the front end before CMake, so the daemon serves the real page.
TEST(WebReal, EmbeddedTreeIsWebOut) {
  const fs::path out = QUORLANE_WEB_OUT_DIR;
  expectTreeIsDisk(Files(), out);
  // Comparing with &f requires Find to return the table's own entry, not an equal one.
  for (const auto& f : Files()) EXPECT_EQ(Find(f.Path), &f) << f.Path;
  // Find takes relative paths and strips nothing, so even "/index.html" misses; removing the
  // leading "/" is the job of the serving code.
  for (std::string_view p : {"", "/", "..", ".gitkeep", "/index.html", "../web/out/index.html"})
    EXPECT_EQ(Find(p), nullptr) << p;
  // Stands after the comparison with the disk, which also holds for an empty tree; only the checks
  // from here on need a real build.
  ASSERT_TRUE(Built()) << "web/out holds no build: run make build (or npm run build in web/)";

  // The page, its icon and the not-found page; no manifests, page data or
  // source maps.
  const std::regex expected(
      R"((index|404|not-found)\.html|favicon\.ico|assets/[\w.-]+\.(js|css)|assets/favicon-[0-9a-f]{8}\.ico)");
  for (const auto& f : Files()) {
    // The whole path has to match, and the class used for names under assets has no "/", so a
    // nested folder fails too. A new kind of build output must be added to the pattern.
    EXPECT_TRUE(std::regex_match(std::string(f.Path), expected)) << f.Path;
  }
}

TEST(WebReal, ServesThePrerenderedPageTheIconAndTheNotFoundPage) {
  ASSERT_TRUE(Built());
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  // The frame is in the page before any script runs.
  EXPECT_THAT(std::string(index->Data), ::testing::HasSubstr("<div id=\"root\"><"));
  EXPECT_THAT(std::string(index->Data), ::testing::Not(::testing::HasSubstr("<!--app-->")));
  for (std::string_view path : {"/", "/tasks/7", "/runs", "/assets/"}) {
    Answer a = Serve({"GET", path, "", "", ""});
    EXPECT_EQ(a.Status, 200) << path;
    EXPECT_EQ(a.Body.data(), index->Data.data()) << path;
    EXPECT_EQ(header(a, "Content-Type"), "text/html; charset=utf-8") << path;
  }

  Answer icon = Serve({"GET", "/favicon.ico", "", "", ""});
  EXPECT_EQ(icon.Status, 200);
  EXPECT_EQ(header(icon, "Content-Type"), "image/x-icon");
  // One image, 16×16.
  EXPECT_TRUE(icon.Body.starts_with(std::string_view("\0\0\1\0\1\0\x10\x10", 8)));
  std::vector<std::string_view> copies;
  for (const auto& f : Files()) {
    if (f.Path.starts_with("assets/favicon-")) copies.push_back(f.Data);
  }
  // Comparing with a one-element list checks two things at once: exactly one icon with a hashed
  // name exists, and its bytes are those of /favicon.ico.
  EXPECT_EQ(copies, std::vector<std::string_view>{icon.Body});

  Answer notFound = Serve({"GET", "/404.html", "", "", ""});
  // Asked for by its own name, the not-found page is a file like the others, so the status is 200.
  EXPECT_EQ(notFound.Status, 200);
  EXPECT_THAT(std::string(notFound.Body),
              ::testing::HasSubstr("<title>404: This page could not be found.</title>"));
  EXPECT_THAT(std::string(notFound.Body), ::testing::Not(::testing::HasSubstr("<script")));
  // Stops the test before the next line dereferences the pointer.
  ASSERT_NE(Find("not-found.html"), nullptr);
  EXPECT_EQ(Find("not-found.html")->Data, notFound.Body);
}

}  // namespace
}  // namespace quorlane::web
