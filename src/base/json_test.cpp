#include "base/json.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/testutil.hpp"

namespace quorlane::base::json {
namespace {

TEST(WireJson, EncodesValues) {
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

TEST(WireJson, RecordKeysKeepDeclaredOrderMapKeysAreSorted) {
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
  Value o = Value::object();
  PutOmitEmpty(o, "s", "");
  PutOmitEmpty(o, "i", 0);
  PutOmitEmpty(o, "d", 0.0);
  PutOmitEmpty(o, "b", false);
  PutOmitEmpty(o, "l", Value::array());
  PutOmitEmpty(o, "n", nullptr);
  EXPECT_EQ(Encode(o), "{}");
  PutOmitEmpty(o, "s", "x");
  PutOmitEmpty(o, "i", 3);
  PutOmitEmpty(o, "b", true);
  PutOmitEmpty(o, "l", Value::array({1}));
  EXPECT_EQ(Encode(o), "{\"s\":\"x\",\"i\":3,\"b\":true,\"l\":[1]}");
}

TEST(WireJson, ParseErrorsNameOnlyTheOffset) {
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

}  // namespace
}  // namespace quorlane::base::json
