/*
 * Checks the JSON layer from both sides: the exact bytes Encode, EncodeIndented and Quote produce,
 * and what Parse, ParseFirst, ParseOrdered and ParseStrict accept, refuse and report. Several
 * tests walk a table of cases and name the failing one in the message. The quoting test instead
 * compares the encoder with a plain escaper written here, over generated texts. The strict tests
 * look into the tree through Find and the As accessors, since order and number kinds matter there.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>

#include "base/text.hpp"
#include "support/testutil.hpp"

namespace quorlane::base::json {
namespace {

TEST(WireJson, EncodesValues) {
  // Some literals are split before b because it would otherwise be read as one more hex digit of
  // the escape. Invalid bytes are replaced one by one: the three bytes ED A0 80 give three U+FFFD.
  struct Case {
    const char* name;
    Value in;
    std::string want;
  } cases[] = {
      {"whole double has no fraction", Value(1.0), "1"},
      {"negative whole double", Value(-42.0), "-42"},
      {"fraction kept shortest", Value(0.1), "0.1"},
      {"large double stays fixed", Value(1e20), "100000000000000000000"},
      {"huge double goes scientific", Value(1e21), "1e+21"},
      {"tiny double goes scientific", Value(1e-7), "1e-7"},
      {"negative zero", Value(-0.0), "0"},
      {"integer", Value(int64_t{-7}), "-7"},
      {"html characters escaped", Value("<a href=\"x\">&</a>"),
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"control characters", Value(std::string("a\nb\tc\x01", 6)), "\"a\\nb\\tc\\u0001\""},
      {"valid utf-8 kept", Value("caf\xC3\xA9 \xE2\x80\x94"), "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"invalid utf-8 replaced",
       Value(std::string("a\xFF"
                         "b\xC3",
                         4)),
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"surrogate encoded in utf-8 replaced", Value("\xED\xA0\x80"),
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"null", Value(nullptr), "null"},
      {"empty array", Value::array(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << c.name;
  }
}

// The wire rules for one text, a byte at a time.
std::string quotedByteByByte(std::string_view s) {
  std::string out = "\"";
  const auto unicode = [&](uint32_t cp) {
    // Backslash, u, four digits and the terminating zero take 7 of the 8 bytes; the largest code
    // point passed in is 0x2029, so four digits are enough.
    char u[8];
    std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(cp));
    out += u;
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t n = DecodeRune(s, i, cp);
      // No valid sequence starts here: one byte becomes U+FFFD and reading goes on at the next, so
      // a cut-off E2 80 yields two replacements.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      if (cp == 0x2028 || cp == 0x2029) {
        unicode(cp);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      unicode(c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

TEST(WireJson, QuoteAgreesWithAByteAtATimeEscaper) {
  // Texts of every byte, dense escapes and plain runs long and short, so
  // that runs end at every place of the encoder's eight-byte steps and of
  // whatever it gathers before appending.
  constexpr std::string_view kPieces[] = {
      "\"",
      "\\",
      "<",
      ">",
      "&",
      "\n",
      "\r",
      "\t",
      "\b",
      "\f",
      std::string_view("\0", 1),
      "\x1f",
      "\x7f",
      "\xC3\xA9",
      "\xE2\x80\x94",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xF0\x9F\x9A\x80",
      "\xED\xA0\x80",
      "\xC0\x80",
      "\xF4\x90\x80\x80",
      "\xFF",
      "\x80",
      "\xC3",
      "\xE2\x80",
  };
  // A fixed seed lets a failing text come up again on the next run of the same build.
  std::mt19937_64 rng(11);
  for (int k = 0; k < 3000; ++k) {
    std::string text;
    // From 0 to 39 parts; none at all tests the empty text, which must give just two quotes.
    const size_t parts = rng() % 40;
    for (size_t p = 0; p < parts; ++p) {
      switch (rng() % 4) {
        case 0:
          text += kPieces[rng() % std::size(kPieces)];
          break;
        case 1:
          // A lone random byte may break or complete a sequence begun by the piece before it, so
          // malformed UTF-8 also arises across the joins.
          text.push_back(static_cast<char>(rng() % 256));
          break;
        default:
          // A plain run, now and then longer than anything gathered.
          text.append(rng() % 8 == 0 ? rng() % 1500 : rng() % 70,
                      static_cast<char>('a' + rng() % 26));
      }
    }
    const std::string want = quotedByteByByte(text);
    ASSERT_EQ(Quote(text), want) << LowerHex(text);
    // AppendQuoted must leave what the string already holds and add the same bytes Quote returns.
    std::string appended = "[1,";
    AppendQuoted(appended, text);
    ASSERT_EQ(appended, "[1," + want) << LowerHex(text);
  }
}

TEST(WireJson, RecordKeysKeepDeclaredOrderMapKeysAreSorted) {
  // Value keeps keys in the order they were added, while the nlohmann::json below sorts them by
  // byte: B is 0x42 and comes before a, 0x61.
  Value rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(Encode(rec), "{\"zeta\":1,\"alpha\":2}");

  nlohmann::json m;
  m["b"] = 1;
  m["B"] = 2;
  m["a"] = 3;
  m["\xC3\xA9"] = 4;  // byte order puts multi-byte keys last
  EXPECT_EQ(Encode(m), "{\"B\":2,\"a\":3,\"b\":1,\"\xC3\xA9\":4}");
}

TEST(WireJson, BodyEndsWithLineFeed) {
  Value v;
  v["status"] = "ok";
  EXPECT_EQ(EncodeBody(v), "{\"status\":\"ok\"}\n");
}

TEST(WireJson, EncodesIndented) {
  // The list mixes an integer, a whole double and a nested list, so 2.0 has to come out as 2 and
  // each level has to add two spaces.
  Value nested;
  nested["name"] = "a<b";
  nested["list"] = Value::array({1, 2.0, Value::array({true})});
  nested["inner"] = Value{{"k", nullptr}};
  Value empties;
  empties["o"] = Value::object();
  empties["a"] = Value::array();
  struct Case {
    const char* name;
    Value in;
    std::string want;
  } cases[] = {
      {"scalar has no layout", Value(3.0), "3"},
      {"empty object", Value::object(), "{}"},
      {"empty array", Value::array(), "[]"},
      {"nested object and array", nested,
       "{\n"
       "  \"name\": \"a\\u003cb\",\n"
       "  \"list\": [\n"
       "    1,\n"
       "    2,\n"
       "    [\n"
       "      true\n"
       "    ]\n"
       "  ],\n"
       "  \"inner\": {\n"
       "    \"k\": null\n"
       "  }\n"
       "}"},
      {"empty containers stay on the key's line", empties,
       "{\n"
       "  \"o\": {},\n"
       "  \"a\": []\n"
       "}"},
      {"escapes and invalid utf-8 as in the compact form",
       Value::array({std::string("&>\n\xFF", 4)}),
       "[\n"
       "  \"\\u0026\\u003e\\n\xEF\xBF\xBD\"\n"
       "]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeIndented(c.in), c.want) << c.name;
  }

  nlohmann::json m;
  m["b"] = 1;
  m["a"] = "x";
  EXPECT_EQ(EncodeIndented(m), "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
}

TEST(WireJson, OmitEmpty) {
  // Made an object up front, so that it encodes as {} when the zero, false, null and empty values
  // below are all left out.
  Value o = Value::object();
  PutOmitEmpty(o, "s", "");
  PutOmitEmpty(o, "i", 0);
  PutOmitEmpty(o, "d", 0.0);
  PutOmitEmpty(o, "b", false);
  PutOmitEmpty(o, "l", Value::array());
  PutOmitEmpty(o, "n", nullptr);
  EXPECT_EQ(Encode(o), "{}");
  // The same keys with non-empty values are added now, in call order; the earlier calls left
  // nothing behind that could fix their place.
  PutOmitEmpty(o, "s", "x");
  PutOmitEmpty(o, "i", 3);
  PutOmitEmpty(o, "b", true);
  PutOmitEmpty(o, "l", Value::array({1}));
  EXPECT_EQ(Encode(o), "{\"s\":\"x\",\"i\":3,\"b\":true,\"l\":[1]}");
}

TEST(WireJson, ParseErrorsNameOnlyTheOffset) {
  // Offsets count from 1: byte 35 is the o of oops, the first byte that cannot follow the value.
  // The exact comparison also shows that none of the input, here a token, is quoted in the
  // message.
  auto bad = Parse(R"({"accessToken": "sk-secret-token" oops})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid JSON at byte 35");
  ASSERT_OK_AND_ASSIGN(auto ordered, ParseOrdered(R"({"b":1,"a":2})"));
  EXPECT_EQ(Encode(ordered), R"({"b":1,"a":2})");
  EXPECT_EQ(Parse("").error().message, "invalid JSON at byte 1");
}

TEST(WireJson, ParseFirstReadsOneValueAndIgnoresTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> encoded;  // none: refused
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"({"a":1} trailing junk {)", R"({"a":1})"},
      {R"(  [1,2]{"b":2})", "[1,2]"},
      {"null", "null"},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"nul", std::nullopt},
      {R"({"a":)", std::nullopt},
      {R"({"a" 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseFirst(c.text);
    if (!c.encoded) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, "invalid JSON");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(Encode(*got), *c.encoded) << c.text;
  }
}

TEST(StrictJson, RefusesWhatTheDomWouldForgive) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"one object with white space around", " \n{\"a\":1}\t", true},
      {"a bare value", "3.5", true},
      {"a key twice", R"({"a":1,"a":2})", false},
      {"a key twice in a nested object", R"({"list":[{"k":true,"k":false}]})", false},
      {"the same key in two objects", R"({"a":{"k":1},"b":{"k":2}})", true},
      {"two values", R"({"a":1} {"a":2})", false},
      {"trailing text", R"({"a":1} x)", false},
      {"nothing", "  ", false},
      {"cut short", R"({"a":[1,2)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseStrict(c.text).has_value(), c.ok);
  }
  // The table only shows that a repeated key is refused; this pins the message that sets it apart
  // from other invalid JSON.
  EXPECT_EQ(ParseStrict(R"({"a":1,"a":2})").error().message,
            "invalid JSON: a key occurs twice in one object");
}

TEST(StrictJson, NumbersKeepHowTheyWereWritten) {
  // A fraction or exponent makes a number a float even when its value is whole, so 3.0 and 1e3
  // have no integer form. 9223372036854775808 is one past INT64_MAX and fits only the unsigned
  // type; -9223372036854775809 is one below the smallest int64_t and is left with the double
  // alone.
  struct Case {
    std::string_view text;
    std::optional<double> asDouble;
    std::optional<int64_t> asInt;
    std::optional<uint64_t> asUint;
  };
  const Case cases[] = {
      {"3", 3, 3, 3},
      {"-3", -3, -3, std::nullopt},
      {"3.5", 3.5, std::nullopt, std::nullopt},
      {"3.0", 3, std::nullopt, std::nullopt},
      {"1e3", 1000, std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX, uint64_t(INT64_MAX)},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt, uint64_t(INT64_MAX) + 1},
      {"-9223372036854775809", -9223372036854775809.0, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {R"("3")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(auto v, ParseStrict(c.text));
    EXPECT_EQ(v.AsDouble(), c.asDouble);
    EXPECT_EQ(v.AsInt64(), c.asInt);
    EXPECT_EQ(v.AsUint64(), c.asUint);
  }
}

TEST(StrictJson, ObjectsAndListsKeepTheirOrderAndTypes) {
  ASSERT_OK_AND_ASSIGN(
      auto v, ParseStrict(R"({"z":null,"runs":[{"title":"a\u00e9"},{"title":"b"}],"on":false})"));
  ASSERT_EQ(v.kind, Strict::Kind::Object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "z");
  EXPECT_EQ(v.Find("z")->kind, Strict::Kind::Null);
  // AsBool returns an optional, and an empty one does not equal false, so this also proves the
  // value is a boolean.
  EXPECT_EQ(v.Find("on")->AsBool(), false);
  EXPECT_EQ(v.Find("missing"), nullptr);
  const Strict* runs = v.Find("runs");
  ASSERT_NE(runs, nullptr);
  ASSERT_EQ(runs->items.size(), 2u);
  ASSERT_NE(runs->items[0].Find("title")->AsText(), nullptr);
  EXPECT_EQ(*runs->items[0].Find("title")->AsText(), "a\xc3\xa9");
  // An accessor of the wrong kind gives no value, and Find on a list gives null because only
  // objects fill members.
  EXPECT_EQ(runs->items[1].Find("title")->AsBool(), std::nullopt);
  EXPECT_EQ(runs->Find("title"), nullptr);
}

}  // namespace
}  // namespace quorlane::base::json
