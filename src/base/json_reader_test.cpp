// The fast reader against nlohmann's parser, which answers whatever the fast
// reader refuses: over a seeded corpus of made and mutated documents, each
// reader's two halves must take the same texts and build the same trees.
// Where they parted, a body would read one way or the other depending on
// which half happened to answer.

#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorlane::base::json {
namespace {

using internal::After;

// --- Making documents -------------------------------------------------------

// Numbers at the edges of the three kinds a reader makes, and tokens that
// only look like numbers.
constexpr std::string_view kNumbers[] = {
    "0",
    "-0",
    "1",
    "-1",
    "7",
    "42",
    "-0.0",
    "0.1",
    "1.5",
    "-2.25",
    "1e3",
    "1E+2",
    "1e-0",
    "2.5E-3",
    "0e5",
    "123456789012345678",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775807",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "-18446744073709551616",
    "99999999999999999999999999",
    "1.7976931348623157e308",
    "1.7976931348623158e308",
    "1.7976931348623159e308",
    "1e308",
    "1e309",
    "-1e309",
    "4.9e-324",
    "5e-324",
    "2e-324",
    "1e-400",
    "2.2250738585072014e-308",
    "0.30000000000000004",
    "9007199254740993",
    "1.0000000000000000000000000001",
    "100e-2",
    "00",
    "01",
    "-01",
    "-",
    "1.",
    ".5",
    "+1",
    "1e",
    "1e+",
    "1e-",
    "0x10",
    "1_000",
    "Infinity",
    "-Infinity",
    "NaN",
    "1.e5",
    "--1",
    "0.",
    "1ee2",
};

// Pieces of a string's inside as written: plain text, every escape, raw
// UTF-8 well and badly formed, and raw bytes a string may not hold.
constexpr std::string_view kStringPieces[] = {
    "a", "hello world", "key", "<b>&amp;</b>", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r",
    "\\t", "\\u0000", "\\u001f", "\\u0041", "\\u00e9", "\\u00E9", "\\u20AC", "\\u2028", "\\uFFFF",
    "\\uD83D\\uDE80", "\\uDBFF\\uDFFF", "\\ud800\\udc00", "\\uD800", "\\uDC00", "\\uD800\\u0041",
    "\\uD800x", "\\uDBFF\\uD800", "\\u12G4", "\\u12", "\\x41", "\\'", "\\ ", "\xC3\xA9",
    "\xE2\x82\xAC", "\xF0\x9F\x9A\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBB\xBF", "\xE2\x80\xA8",
    // Badly formed: overlong, surrogates in UTF-8, past U+10FFFF, stray or
    // missing continuation bytes, bytes never in UTF-8.
    "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
    "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80", "\xBF", "\xC3", "\xE2\x82",
    "\xF0\x9F\x9A", "\xFE", "\xFF",
    // Raw control bytes and a NUL; DEL is allowed.
    std::string_view("\0", 1), "\x01", "\x1F", "\t", "\n", "\x7F"};

// White space between tokens, and bytes that only look like it.
constexpr std::string_view kSpaces[] = {
    "", "", "", " ", "  ", "\t", "\n", "\r\n", " \t\r\n ", "\f", "\v", "\xC2\xA0",
};

// What may follow a whole document.
constexpr std::string_view kTails[] = {
    "",
    "",
    "",
    "",
    " ",
    "\n",
    " \t\r\n",
    std::string_view("\0", 1),
    std::string_view(" \0 junk", 7),
    "x",
    " 1",
    "{}",
    ",",
    "]",
    "}",
    "//",
    "\xEF\xBB\xBF",
};

class Maker {
 public:
  explicit Maker(uint64_t seed) : rng_(seed) {}

  // A whole text: maybe a byte order mark, a value, maybe a tail.
  std::string Document() {
    std::string out;
    if (pick(12) == 0) out += "\xEF\xBB\xBF";
    space(out);
    value(out, 0);
    out += kTails[pick(std::size(kTails))];
    return out;
  }

  // A list nested depth times around a small object.
  std::string Deep(size_t depth) {
    std::string out;
    for (size_t k = 0; k < depth; ++k) out += pick(2) == 0 ? "[" : "{\"d\":";
    const size_t opened = out.size();
    value(out, kMaxDepth);
    // Each level closes what it opened, innermost first.
    for (size_t k = opened; k > 0;) {
      --k;
      if (out[k] == '[') out += ']';
      if (out[k] == '{') out += '}';
    }
    return out;
  }

  // text with one to three bytes changed, dropped, repeated or added, or
  // cut short.
  std::string Mutate(std::string text) {
    static constexpr char kRaw[] = "{}[],:\"\\ 0123456789-+.eEtfnu\x80\xFF";
    // The NUL ending kRaw is one of them.
    static constexpr std::string_view kBytes(kRaw, sizeof kRaw);
    const size_t edits = 1 + pick(3);
    for (size_t k = 0; k < edits; ++k) {
      const size_t at = text.empty() ? 0 : pick(text.size());
      switch (pick(5)) {
        case 0:
          if (!text.empty()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, kBytes[pick(kBytes.size())]);
          break;
        case 2:
          if (!text.empty()) text[at] = kBytes[pick(kBytes.size())];
          break;
        case 3:
          if (!text.empty()) text.insert(at, text.substr(at, 1 + pick(8)));
          break;
        default:
          text.resize(at);
      }
    }
    return text;
  }

 private:
  static constexpr int kMaxDepth = 4;

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  void space(std::string& out) {
    // Mostly the four white space bytes JSON has; now and then another.
    const auto& s = kSpaces[pick(std::size(kSpaces))];
    if (s == "\f" || s == "\v" || s == "\xC2\xA0") {
      if (pick(8) == 0) out += s;
      return;
    }
    out += s;
  }

  void string(std::string& out) {
    out.push_back('"');
    // Mostly well-formed, so that whole documents are taken often enough.
    const size_t pieces = pick(5);
    for (size_t k = 0; k < pieces; ++k) {
      const size_t i = pick(std::size(kStringPieces));
      if (i >= 26 && pick(6) != 0) {
        out += kStringPieces[pick(4)];
        continue;
      }
      out += kStringPieces[i];
    }
    out.push_back('"');
  }

  // Keys from a small pool, some the same once read ("a", "\u0061"), so that
  // objects repeat keys now and then.
  void key(std::string& out) {
    static constexpr std::string_view kKeys[] = {
        "\"a\"", "\"b\"",        "\"\\u0061\"", "\"title\"",
        "\"\"",  "\"\xC3\xA9\"", "\"\\u00e9\"", "\"k\\n\"",
    };
    if (pick(4) == 0) {
      string(out);
      return;
    }
    out += kKeys[pick(std::size(kKeys))];
  }

  void number(std::string& out) {
    if (pick(4) == 0) {
      // A made one: digits, maybe a fraction and an exponent.
      if (pick(3) == 0) out.push_back('-');
      const size_t digits = 1 + pick(25);
      for (size_t k = 0; k < digits; ++k) out.push_back(static_cast<char>('0' + pick(10)));
      if (pick(3) == 0) {
        out.push_back('.');
        for (size_t k = pick(20) + 1; k > 0; --k) out.push_back(static_cast<char>('0' + pick(10)));
      }
      if (pick(4) == 0) {
        out.push_back("eE"[pick(2)]);
        if (pick(2) == 0) out.push_back("+-"[pick(2)]);
        for (size_t k = pick(4) + 1; k > 0; --k) out.push_back(static_cast<char>('0' + pick(10)));
      }
      return;
    }
    // The edges are at the front of the table; tokens that are no number
    // come last and are drawn less often.
    const size_t i = pick(std::size(kNumbers));
    out += i >= 40 && pick(4) != 0 ? kNumbers[pick(40)] : kNumbers[i];
  }

  void value(std::string& out, int depth) {
    const size_t kind = depth >= kMaxDepth ? pick(4) : pick(6);
    switch (kind) {
      case 0:
        number(out);
        break;
      case 1:
        string(out);
        break;
      case 2: {
        static constexpr std::string_view kWords[] = {"true", "false", "null",  "tru",
                                                      "nul",  "True",  "falsey"};
        const size_t i = pick(std::size(kWords));
        out += i >= 3 && pick(4) != 0 ? kWords[pick(3)] : kWords[i];
        break;
      }
      case 3:
        out += pick(2) == 0 ? "[]" : "{}";
        break;
      case 4: {
        out.push_back('[');
        const size_t n = pick(5);
        for (size_t k = 0; k < n; ++k) {
          if (k > 0) out.push_back(',');
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out.push_back(']');
        break;
      }
      default: {
        out.push_back('{');
        const size_t n = pick(5);
        for (size_t k = 0; k < n; ++k) {
          if (k > 0) out.push_back(',');
          space(out);
          key(out);
          space(out);
          out.push_back(':');
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out.push_back('}');
      }
    }
  }

  std::mt19937_64 rng_;
};

// --- Comparing trees --------------------------------------------------------

// The text as a C string literal, so a failing case can be pasted back.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Where two DOM trees part (the path from here and what differs), empty when
// they are the same: the same kinds (an
// integer 1 is not 1.0 here, as it is for nlohmann's ==), the same bits of
// every double (so -0.0 is not 0.0), and members in the same order.
template <class J>
std::string difference(const J& a, const J& b) {
  // type_name() calls every kind of number "number".
  const auto kind = [](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::number_integer:
        return std::string("integer ") + v.dump();
      case nlohmann::json::value_t::number_unsigned:
        return std::string("unsigned ") + v.dump();
      case nlohmann::json::value_t::number_float:
        return std::string("double ") + v.dump();
      default:
        return std::string(v.type_name());
    }
  };
  if (a.type() != b.type()) return ": " + kind(a) + " against " + kind(b);
  switch (a.type()) {
    case nlohmann::json::value_t::number_float:
      if (std::bit_cast<uint64_t>(a.template get<double>()) !=
          std::bit_cast<uint64_t>(b.template get<double>()))
        return ": " + a.dump() + " against " + b.dump();
      return {};
    case nlohmann::json::value_t::array:
      if (a.size() != b.size()) return ": lengths differ";
      for (size_t k = 0; k < a.size(); ++k) {
        if (auto d = difference(a[k], b[k]); !d.empty()) return "[" + std::to_string(k) + "]" + d;
      }
      return {};
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return ": member counts differ";
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key()) return ": key " + x.key() + " against " + y.key();
        if (auto d = difference(x.value(), y.value()); !d.empty()) return "." + x.key() + d;
      }
      return {};
    }
    default:
      return a == b ? std::string() : ": " + a.dump() + " against " + b.dump();
  }
}

std::string difference(const Strict& a, const Strict& b) {
  if (a.kind != b.kind) return ": kinds differ";
  if (a.boolean != b.boolean || a.integer != b.integer || a.unsignedInteger != b.unsignedInteger ||
      std::bit_cast<uint64_t>(a.number) != std::bit_cast<uint64_t>(b.number) || a.text != b.text)
    return ": scalars differ";
  if (a.items.size() != b.items.size()) return ": lengths differ";
  for (size_t k = 0; k < a.items.size(); ++k) {
    if (auto d = difference(a.items[k], b.items[k]); !d.empty())
      return "[" + std::to_string(k) + "]" + d;
  }
  if (a.members.size() != b.members.size()) return ": member counts differ";
  for (size_t k = 0; k < a.members.size(); ++k) {
    const auto& [ka, va] = a.members[k];
    const auto& [kb, vb] = b.members[k];
    if (ka != kb) return ": key " + ka + " against " + kb;
    if (auto d = difference(va, vb); !d.empty()) return "." + ka + d;
  }
  return {};
}

// Whether the fast and library halves of one reader agree on text: both
// refuse, or both take it and build the same tree. Tallies what they took.
struct Tally {
  size_t taken = 0;
  size_t refused = 0;
};

template <class Fast, class Library>
::testing::AssertionResult agree(std::string_view reader, std::string_view text, Fast fast,
                                 Library library, Tally& tally) {
  auto f = fast(text);
  auto l = library(text);
  if (f.has_value() != l.has_value()) {
    return ::testing::AssertionFailure()
           << reader << ": the fast reader " << (f ? "takes" : "refuses") << " \"" << shown(text)
           << "\", nlohmann's parser " << (l ? "takes it" : "refuses it");
  }
  if (!f) {
    ++tally.refused;
    return ::testing::AssertionSuccess();
  }
  ++tally.taken;
  if (auto d = difference(*f, *l); !d.empty())
    return ::testing::AssertionFailure()
           << reader << ": the trees of \"" << shown(text) << "\" differ at $" << d;
  return ::testing::AssertionSuccess();
}

// Every reader's halves on text; true when all agreed.
bool allAgree(std::string_view text, Tally (&tallies)[4]) {
  const auto dom = [](auto tag, After after) {
    using J = decltype(tag);
    return std::pair{[after](std::string_view t) { return internal::fastDom<J>(t, after); },
                     [after](std::string_view t) { return internal::libraryDom<J>(t, after); }};
  };
  const auto [parseFast, parseLibrary] = dom(nlohmann::json(), After::Nothing);
  const auto [orderedFast, orderedLibrary] = dom(nlohmann::ordered_json(), After::Nothing);
  const auto [firstFast, firstLibrary] = dom(nlohmann::json(), After::Anything);
  bool ok = true;
  const auto check = [&](::testing::AssertionResult r) {
    EXPECT_TRUE(r);
    ok = ok && bool(r);
  };
  check(agree("Parse", text, parseFast, parseLibrary, tallies[0]));
  check(agree("ParseOrdered", text, orderedFast, orderedLibrary, tallies[1]));
  check(agree("ParseFirst", text, firstFast, firstLibrary, tallies[2]));
  check(agree("ParseStrict", text, internal::fastStrict, internal::libraryStrict, tallies[3]));
  return ok;
}

// Past a few disagreements the rest only repeat them.
constexpr int kReportedFailures = 5;

TEST(JsonReaders, FastAndLibraryHalvesAgreeOnMadeAndMutatedDocuments) {
  Tally tallies[4];
  int failures = 0;
  for (uint64_t seed : {1u, 2u, 3u}) {
    Maker make(seed);
    for (int k = 0; k < 500 && failures < kReportedFailures; ++k) {
      const std::string doc = make.Document();
      if (!allAgree(doc, tallies)) ++failures;
      for (int m = 0; m < 2 && failures < kReportedFailures; ++m)
        if (!allAgree(make.Mutate(doc), tallies)) ++failures;
    }
  }
  // A corpus the readers all refused (or all took) would compare little:
  // every reader must have seen both.
  const char* names[] = {"Parse", "ParseOrdered", "ParseFirst", "ParseStrict"};
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_GT(tallies[r].taken, 300u) << names[r];
    EXPECT_GT(tallies[r].refused, 300u) << names[r];
  }
}

TEST(JsonReaders, FastAndLibraryHalvesAgreeOnDeepNesting) {
  Tally tallies[4];
  Maker make(4);
  // Neither half limits the depth; the trees are compared level by level,
  // so the depth stays where the stack is safe under the sanitizers.
  for (size_t depth : {64u, 512u, 2000u}) {
    const std::string doc = make.Deep(depth);
    EXPECT_TRUE(allAgree(doc, tallies)) << depth;
    EXPECT_TRUE(allAgree(make.Mutate(doc), tallies)) << depth;
    EXPECT_TRUE(allAgree(doc.substr(0, doc.size() - 1), tallies)) << depth;
  }
  EXPECT_GT(tallies[0].taken, 0u);
}

}  // namespace
}  // namespace quorlane::base::json
