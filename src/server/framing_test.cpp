/*
 * Runs tables of literal input through CheckHead, ScanHead and ChunkSize and compares the verdicts
 * with those written in each row. The CheckHead tables hold complete heads, one table for the
 * framing and one for the rewritten text and the closing of the connection. The ScanHead test
 * feeds a buffer holding more than one request in two steps, split at every position, with the
 * scanned counter carried from one call to the next. A row is named through SCOPED_TRACE, and the
 * checks in the loops are mostly EXPECT, so one failing row does not hide the rows after it.
 */
#include "server/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::server::internal {
namespace {

using namespace std::string_literals;

// Puts a Host line of its own before the given fields, so a row that passes one more Host makes
// two. Every field in the argument must bring its own CRLF, because the last CRLF added here is
// the blank line: with no fields the head ends in "7777\r\n\r\n".
std::string head(const std::string& fields, const std::string& line = "POST /api/tasks HTTP/1.1") {
  return line + "\r\nHost: 127.0.0.1:7777\r\n" + fields + "\r\n";
}

TEST(CheckHead, FramingIsOneReadingOrRefused) {
  using K = Framing::Kind;
  // A refused row gives no kind or length, as the loop stops after checking sound; the defaults
  // also serve the sound rows without a body.
  struct Case {
    std::string name, head;
    bool sound;
    K kind = K::None;
    uint64_t length = 0;
  };
  // Rows with a NUL use the s suffix, since a plain literal converted to std::string would end at
  // the NUL and test a shorter head. The length of twenty nines is above 2^64 and is still sound,
  // saturated at kBodyLimit. The row with lines ended by LF closes with a proper CRLF CRLF, so
  // that a missing end cannot be what refuses it.
  const Case cases[] = {
      {"no body", head(""), true},
      {"a length", head("Content-Length: 12\r\n"), true, K::Length, 12},
      {"a length twice alike", head("Content-Length: 12\r\ncontent-length:  12 \r\n"), true,
       K::Length, 12},
      {"a length past any body", head("Content-Length: 99999999999999999999\r\n"), true, K::Length,
       kBodyLimit},
      {"chunked", head("Transfer-Encoding: chunked\r\n"), true, K::Chunked},
      {"chunked in capitals", head("transfer-encoding: CHUNKED\r\n"), true, K::Chunked},
      {"a value of any text", head("X-Name: caf\xc3\xa9\t!\r\n"), true},
      {"an empty value", head("X-Empty:\r\n"), true},

      {"chunked with a length", head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), false},
      {"a length with chunked", head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), false},
      {"xchunked", head("Transfer-Encoding: xchunked\r\n"), false},
      {"chunked, identity", head("Transfer-Encoding: chunked, identity\r\n"), false},
      {"gzip, chunked", head("Transfer-Encoding: gzip, chunked\r\n"), false},
      {"two chunked fields", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       false},
      {"an empty coding", head("Transfer-Encoding: \r\n"), false},
      {"identity", head("Transfer-Encoding: identity\r\nContent-Length: 3\r\n"), false},
      {"chunked on HTTP/1.0", head("Transfer-Encoding: chunked\r\n", "POST /api/tasks HTTP/1.0"),
       false},
      {"lengths that differ", head("Content-Length: 5\r\nContent-Length: 6\r\n"), false},
      {"a length with a sign", head("Content-Length: +5\r\n"), false},
      {"a length list", head("Content-Length: 5, 5\r\n"), false},
      {"an empty length", head("Content-Length: \r\n"), false},
      {"NUL in a value", head("X-A: a\0b\r\n"s), false},
      {"NUL in a name", head("X-\0A: b\r\n"s), false},
      {"a Host with NUL", "GET / HTTP/1.1\r\nHost: 127.0.0.1:7777\0.evil\r\n\r\n"s, false},
      {"a bare CR", head("X-A: a\rb\r\n"), false},
      {"a bare LF", head("X-A: a\nb\r\n"), false},
      {"lines ended by LF", "GET / HTTP/1.1\nHost: 127.0.0.1:7777\n\n\r\n\r\n", false},
      {"a folded line", head("X-A: a\r\n b\r\n"), false},
      {"a folded line by tab", head("X-A: a\r\n\tb\r\n"), false},
      {"a blank before the colon", head("X-A : a\r\n"), false},
      {"no colon", head("NoColon\r\n"), false},
      {"no name", head(": a\r\n"), false},
      {"a control byte in a value", head("X-A: a\x01z\r\n"), false},
      {"DEL in a value", head("X-A: a\x7fz\r\n"), false},
      {"two Hosts", head("Host: evil.example\r\n"), false},
      {"a control byte in the request line", head("", "GET /\x01 HTTP/1.1"), false},
      {"an empty request line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"no blank line at the end", "GET / HTTP/1.1\r\nHost: x\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadCheck got = CheckHead(c.head);
    EXPECT_EQ(got.sound, c.sound);
    // What framing a refused head carries is left open, so nothing more is compared.
    if (!c.sound) continue;
    EXPECT_EQ(got.framing.kind, c.kind);
    EXPECT_EQ(got.framing.length, c.length);
  }
}

// What the library is given to read: a target in absolute form in origin
// form with its authority for Host, an HTTP/1.0 wish to keep the
// connection in the one spelling the library knows, and whether the
// connection ends with the answer, whatever the case of the token.
TEST(CheckHead, TheLibraryReadsOriginFormAndAConnectionWishItKnows) {
  struct Case {
    std::string name, head;
    bool sound, closes;
    std::string rewritten;  // empty: read as sent
  };
  // A Host or Connection line put in by the rewriting comes right after the request line, and the
  // line it replaces is gone from its old place. An HTTP/1.0 head without "keep-alive" is expected
  // in rewritten in full, even where its text equals what was sent. With both "keep-alive" and
  // "close", close wins and the Connection line is dropped.
  const Case cases[] = {
      {"origin form", "GET /health HTTP/1.1\r\nHost: a:1\r\n\r\n", true, false, ""},
      {"absolute form", "GET http://127.0.0.1:7777/health?x=1 HTTP/1.1\r\nHost: b\r\nX: y\r\n\r\n",
       true, false, "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nX: y\r\n\r\n"},
      {"absolute form without a Host", "GET HTTPS://h:1 HTTP/1.1\r\n\r\n", true, false,
       "GET / HTTP/1.1\r\nHost: h:1\r\n\r\n"},
      {"absolute form, a query and no path", "GET http://h:1?q HTTP/1.1\r\n\r\n", true, false,
       "GET /?q HTTP/1.1\r\nHost: h:1\r\n\r\n"},
      {"absolute form without a host", "GET http:///health HTTP/1.1\r\nHost: h\r\n\r\n", false,
       false, ""},
      {"absolute form with user information", "GET http://u@h:1/ HTTP/1.1\r\nHost: h\r\n\r\n",
       false, false, ""},
      {"close in capitals", "GET / HTTP/1.1\r\nHost: h\r\nConnection: x, Close\r\n\r\n", true, true,
       ""},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nHost: h\r\nconnection: keep-alive\r\nX: y\r\n\r\n",
       true, false, "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\nHost: h\r\nX: y\r\n\r\n"},
      {"HTTP/1.0 alone", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", true, true,
       "GET / HTTP/1.0\r\nHost: h\r\n\r\n"},
      {"HTTP/1.0 keep-alive and close",
       "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", true, true,
       "GET / HTTP/1.0\r\nHost: h\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadCheck got = CheckHead(c.head);
    EXPECT_EQ(got.sound, c.sound);
    if (!c.sound) continue;
    EXPECT_EQ(got.closes, c.closes);
    EXPECT_EQ(got.rewritten, c.rewritten);
  }
}

// The head is found as its bytes arrive, in any cuts, and refused as soon
// as one byte refuses it.
TEST(ScanHead, FindsTheEndInAnyCutsAndRefusesAtTheFirstBadByte) {
  // The first head is 27 bytes long and 9 bytes of a following request come after it. Those must
  // not be counted, so the expected length is 27 although the buffer holds 36.
  const std::string whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next";
  const size_t end = whole.find("\r\n\r\n") + 4;
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Starts at 0 for each cut and is then kept for the second call, which is how a connection
    // reading in pieces has to use it.
    size_t scanned = 0;
    auto first = ScanHead(std::string_view(whole).substr(0, cut), scanned);
    // None would mean refused. A cut of 15 ends in the CR of the first line, which must leave the
    // head undecided, not refused.
    ASSERT_TRUE(first);
    if (cut >= end) {
      EXPECT_EQ(*first, end);
      continue;
    }
    EXPECT_EQ(*first, 0u);
    // The second call gets the buffer from its beginning, not just the new bytes. With a cut of
    // 25, half of the closing CRLF CRLF was seen by the first call, and the end must still be
    // found.
    EXPECT_EQ(ScanHead(whole, scanned), end);
  }
  struct Bad {
    std::string name, bytes;
  };
  const Bad bad[] = {
      {"NUL", "GET / HTTP/1.1\r\nX: \0"s},
      {"a bare CR", "GET / HTTP/1.1\rX"},
      {"a bare LF", "GET / HTTP/1.1\n"},
      {"LF first", "\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    size_t scanned = 0;
    // Tests that the optional is empty: one holding 0, "not complete yet", would count as true and
    // fail here.
    EXPECT_FALSE(ScanHead(b.bytes, scanned));
  }
  size_t scanned = 0;
  EXPECT_EQ(ScanHead("GET / HTTP/1.1\r", scanned), 0u) << "the byte after a CR decides";
}

TEST(ChunkSize, HexDigitsAloneOrBeforeExtensions) {
  struct Case {
    std::string line;
    std::optional<uint64_t> want;
  };
  // The limit is checked on both sides: 7fffffffffffffff is 2^63 - 1 and passes, 8000000000000000
  // is kBodyLimit itself and does not. 10000000000000000 is 2^64, which would wrap to 0 in 64 bits
  // and look like a last chunk. A blank after the digits is taken before ";" but not at the end of
  // the line.
  const Case cases[] = {
      {"1a", 26},
      {"1A", 26},
      {"0", 0},
      {"000010", 16},
      {"10;name=value", 16},
      {"10 ;name", 16},
      {"7fffffffffffffff", kBodyLimit - 1},
      {"", std::nullopt},
      {"+10", std::nullopt},
      {"-10", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"0x10", std::nullopt},
      {"10g", std::nullopt},
      {"8000000000000000", std::nullopt},
      {"10000000000000000", std::nullopt},
      {"ffffffffffffffffffff", std::nullopt},
      {"10;a\x01", std::nullopt},
      {"10;a\r", std::nullopt},
      {";x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ChunkSize(c.line), c.want);
  }
}

}  // namespace
}  // namespace quorlane::server::internal
