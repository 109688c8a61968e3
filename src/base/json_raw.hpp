#pragma once

// JSON as it was written. A parsed value rewrites what it keeps
// (12345678901234567890123 becomes 1.2345678901234568e+22, 1e2 100.0, -0 0,
// "\u00e9" its bytes, and an object forgets its key order); where those bytes
// must survive, these work on the text instead.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorlane::base::json {

// One member of an object, as views into the text it was scanned from.
struct RawMember {
  std::string_view key;    // the key's literal: quotes and escapes as written
  std::string_view value;  // the value's text, from its first byte to its last
};

// An object's members by decoded key, so in byte order of the keys.
using RawMembers = std::map<std::string, RawMember, std::less<>>;

// The members of the object at the start of text, after a byte order mark and
// white space (which the parser skips too); what follows the object is not
// looked at. A key written twice keeps its last member, as the parser reads
// it. None when text does not start with an object or ends before the
// object does. The scan trusts its input: give it only text the parser has
// accepted (Parse, ParseFirst); on other text it stays inside it, but what
// it returns means nothing.
std::optional<RawMembers> ScanMembers(std::string_view text);

// The document with members of one of its objects set and everything else as
// written. path holds the keys that lead from the top-level object to the one
// to edit (empty: the top-level object). Each entry of values sets that
// member: a key already there keeps its literal, a new one is added. The
// result is compact (no byte order mark, no white space between tokens;
// strings, numbers and literals byte for byte); the members of the edited
// object and of each object on the path come in byte order of their keys, a
// key written twice once with its last member, while every other value keeps
// its text. New keys and values are written as the JSON library writes them
// (UTF-8 as it is, invalid bytes as U+FFFD), not by the wire encoder: the
// document may belong to another program. Errors (kind Other): Parse's
// "invalid JSON at byte N" when the document is no JSON, "no JSON object at
// the path" when the document or a member on the path is no object.
Result<std::string> SetMembers(std::string_view document, const std::vector<std::string>& path,
                               const std::map<std::string, nlohmann::json>& values);

}  // namespace quorlane::base::json
