#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorlane::base::json {

// Records are built as ordered objects (keys in declared order); objects built
// from maps use nlohmann::json, whose keys come out in byte order.
using Value = nlohmann::ordered_json;

// The one wire encoder: compact JSON with "<", ">" and "&" escaped as \u003c,
// \u003e, \u0026, invalid UTF-8 replaced by U+FFFD, and doubles in their
// shortest form without a fraction when whole (1, not 1.0).
std::string Encode(const nlohmann::ordered_json& v);
std::string Encode(const nlohmann::json& v);

// The same wire rules, laid out for people: two spaces per level, `"key": value`,
// empty objects and arrays as {} and [], no final line feed.
std::string EncodeIndented(const nlohmann::ordered_json& v);
std::string EncodeIndented(const nlohmann::json& v);

// An HTTP body: the encoded value followed by one line feed.
std::string EncodeBody(const nlohmann::ordered_json& v);
std::string EncodeBody(const nlohmann::json& v);

// Escapes a text as a JSON string literal with the wire rules above.
std::string Quote(std::string_view s);
// The same scalars appended to out, for writers that stream records (Writer).
void AppendQuoted(std::string& out, std::string_view s);
void AppendDouble(std::string& out, double d);

// Sets o[key] = value unless value is empty (empty text, 0, false, empty list,
// null), the "omitted when empty" rule of the wire form.
void PutOmitEmpty(Value& o, const char* key, Value value);

// Parses outside text. A syntax error reports only where it is ("invalid JSON
// at byte N", kind Other): the parser's own message quotes the input, which
// may be a token.
base::Result<nlohmann::json> Parse(std::string_view text);
base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);
// The first JSON value of text; whatever follows it is not looked at. Empty
// text or white space alone fails.
base::Result<nlohmann::json> ParseFirst(std::string_view text);

// A value read by ParseStrict: what the DOM forgets is kept. A number says
// how it was written (an integer, one with a fraction or exponent), and an
// object's members stay in their order.
struct Strict {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;           // Integer: a negative integer
  uint64_t unsignedInteger = 0;  // Unsigned: an integer of 0 or more
  double number = 0;             // Float, and the value of either integer kind
  std::string text;
  std::vector<Strict> items;
  std::vector<std::pair<std::string, Strict>> members;

  // The member of an object, none when absent (or when this is no object).
  const Strict* Find(std::string_view key) const;
  // Readers for one member's value; none when it is of another type. AsInt64
  // takes only integers written without fraction or exponent within the
  // signed range, AsUint64 only those of 0 or more.
  std::optional<double> AsDouble() const;
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  std::optional<bool> AsBool() const;
  const std::string* AsText() const;
};

// Exactly one JSON value, white space around it allowed; a key that occurs
// twice in one object is an error, as is any other text.
base::Result<Strict> ParseStrict(std::string_view text);

}  // namespace quorlane::base::json
