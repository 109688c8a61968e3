// Multipart bodies read in pieces of every size: the parts and their bytes
// must come out the same however the body is cut.

#include "server/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::server::internal {
namespace {

// Drives MultipartReader and the media type parser with literal input. One table test feeds every
// body whole and in small pieces through readInPieces, whose callbacks rebuild the parts as Seen
// values, so a single expected list serves all the cuts. Two further tests set callbacks on a
// reader directly, to measure the chunks it hands on and to stop it midway. The last one checks
// types and parameters without a reader.
struct Seen {
  std::string name;
  std::optional<std::string> fileName;
  std::string contentType;
  std::string data;
  // Set by OnPartEnd alone, so a part still waiting for its delimiter differs from a finished one
  // with the same bytes.
  bool ended = false;
  bool operator==(const Seen&) const = default;
  // GoogleTest finds this through argument-dependent lookup when a comparison fails. The data
  // shows as a length only, so two parts that differ in bytes but not in size print alike.
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{" << s.name << ", " << s.fileName.value_or("<none>") << ", " << s.contentType << ", "
        << s.data.size() << " bytes, " << (s.ended ? "ended" : "open") << "}";
  }
};

// ok is the result of the last Feed and done tells whether the closing delimiter came. A body cut
// off early gives ok true and done false.
struct Outcome {
  std::vector<Seen> parts;
  bool ok = false;
  bool done = false;
};

// piece must be above zero, or the loop would not advance. An empty body makes no call to Feed and
// leaves ok true.
Outcome readInPieces(const std::string& body, size_t piece, const std::string& boundary = "XyZ") {
  Outcome out;
  MultipartReader r(boundary);
  r.OnPart = [&](const PartHeader& h) {
    // OnPart comes before the part's data, which is why back() in the other two callbacks is the
    // part being read.
    out.parts.push_back({h.Name, h.FileName, h.ContentType, "", false});
    return true;
  };
  r.OnData = [&](std::string_view d) {
    // Appended, because one part may arrive in many calls and where they split depends on the cut.
    out.parts.back().data.append(d);
    return true;
  };
  r.OnPartEnd = [&] { out.parts.back().ended = true; };
  out.ok = true;
  // Each piece is a temporary that dies once Feed returns, so the reader must copy what it holds
  // back. substr clips the last piece: 10 bytes cut by 7 give 7 and 3.
  for (size_t i = 0; i < body.size() && out.ok; i += piece) out.ok = r.Feed(body.substr(i, piece));
  out.done = r.Done();
  return out;
}

TEST(MultipartReader, PartsComeOutWholeHoweverTheBodyIsCut) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Seen> parts;
    bool ok;
    bool done;
  };
  const std::vector<Case> cases = {
      {"two parts",
       "--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.webm\"\r\n"
       "Content-Type: audio/webm\r\n\r\nAB\r\nCD\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=note\r\n\r\nhi\r\n--XyZ--\r\n",
       {{"audio", "a.webm", "audio/webm", "AB\r\nCD", true},
        {"note", std::nullopt, "", "hi", true}},
       true,
       true},
      {"preamble, padding after the delimiter, epilogue ignored",
       "junk --XyZ here\r\n--XyZ  \t\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n"
       "x\r\n--XyZ--\r\n--XyZ\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\ny\r\n",
       {{"f", std::nullopt, "", "x", true}},
       true,
       true},
      {"bare line feeds",
       "--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"q\\\"x.png\"\n\n"
       "data\n--XyZ--",
       {{"f", "q\"x.png", "", "data", true}},
       true,
       true},
      {"an empty part and a part without headers",
       "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ\r\n\r\nz\r\n--XyZ--",
       {{"e", std::nullopt, "", "", true}, {"", std::nullopt, "", "z", true}},
       true,
       true},
      {"the boundary inside a line is data",
       "--XyZ\r\n\r\na--XyZ b\r\n-XyZ\r\n--Xy\r\n--XyZ--",
       {{"", std::nullopt, "", "a--XyZ b\r\n-XyZ\r\n--Xy", true}},
       true,
       true},
      {"no closing delimiter yet",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n",
       {{"f", std::nullopt, "", "", false}},
       true,
       false},
      {"no delimiter at all", "just some bytes\r\n", {}, true, false},
      {"closing delimiter only", "--XyZ--\r\n", {}, true, true},
      {"a header line without a colon",
       "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--",
       {},
       false,
       false},
      {"garbage after a delimiter",
       "--XyZ\r\n\r\nx\r\n--XyZ!\r\n",
       {{"", std::nullopt, "", "x", true}},
       false,
       false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.body.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
      // An empty body would make its own size a piece of zero.
      if (piece == 0) continue;
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto got = readInPieces(c.body, piece);
      EXPECT_EQ(got.ok, c.ok);
      EXPECT_EQ(got.done, c.done);
      // For a refused body only ok and done are compared, not the parts its case lists.
      if (c.ok) {
        EXPECT_EQ(got.parts, c.parts);
      }
    }
  }
}

// The 1 MiB payload goes in as 16 KiB pieces. OnPart and OnPartEnd stay unset, so the reader has
// to manage without them.
TEST(MultipartReader, LargePartIsHandedOnWithoutBeingHeld) {
  const std::string payload(1 << 20, 'v');
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"x\"\r\n\r\n" + payload +
      "\r\n--b--\r\n";
  MultipartReader r("b");
  size_t got = 0;
  size_t largestChunk = 0;
  r.OnData = [&](std::string_view d) {
    got += d.size();
    largestChunk = std::max(largestChunk, d.size());
    return true;
  };
  for (size_t i = 0; i < body.size(); i += 16384) ASSERT_TRUE(r.Feed(body.substr(i, 16384)));
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(got, payload.size());
  // The 16 spare bytes leave room for a tail kept from the piece before because it might begin a
  // delimiter; "\r\n--b" is 5 bytes.
  EXPECT_LE(largestChunk, 16384u + 16u) << "data was held back beyond one piece";
}

TEST(MultipartReader, ACallbackStopsTheReading) {
  MultipartReader r("b");
  int parts = 0;
  // The first part gives 1 < 2 and goes on, the second gives 2 < 2 and stops. The third lies in
  // the same chunk, so a count of 2 shows that the rest was dropped.
  r.OnPart = [&](const PartHeader&) { return ++parts < 2; };
  EXPECT_FALSE(r.Feed("--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b\r\n\r\nthree\r\n--b--"));
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(parts, 2);
  // Failure is final: later bytes are refused too.
  EXPECT_FALSE(r.Feed("more"));

  // With an empty boundary the delimiter would be a bare "--", so the body is refused.
  MultipartReader empty("");
  EXPECT_FALSE(empty.Feed("--\r\n\r\nx\r\n----"));
}

TEST(ParseMediaType, TypesAndParameters) {
  struct Case {
    const char* in;
    std::optional<std::string> type;
    std::optional<std::string> boundary;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "multipart/form-data", "a b;c"},
      {"  multipart/mixed ;boundary=x; charset=utf-8;", "multipart/mixed", "x"},
      {"application/json", "application/json", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt, std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt, std::nullopt},
      {"multipart", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseMediaType(c.in);
    ASSERT_EQ(got.has_value(), c.type.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, *c.type);
    // Both sides are optionals, so an absent parameter matches nullopt. The lookup uses lower case
    // because parsing lowers names: "BOUNDARY" is found as "boundary", while its value keeps its
    // case.
    EXPECT_EQ(mediaParam(got->second, "boundary"), c.boundary);
  }
}

}  // namespace
}  // namespace quorlane::server::internal
