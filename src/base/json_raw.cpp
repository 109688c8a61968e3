/*
 * Edits JSON as text by finding where members begin and end, so that values outside an edit keep
 * their spelling. ScanMembers walks one object and maps each decoded key to views into the
 * caller's text, which must outlive the result. SetMembers has the document parsed, strips it with
 * compact, and lets setIn scan each object along the path, going inward by recursion and
 * rebuilding the texts on the way out. The skip functions check no grammar: on a cut text they
 * return its end, where ScanMembers then misses the token it needs.
 */
#include "base/json_raw.hpp"

#include <span>

#include "base/json.hpp"

namespace quorlane::base::json {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Member texts of an object being rebuilt, by decoded key.
struct OwnedMember {
  std::string key;  // the literal
  std::string value;
};
using OwnedMembers = std::map<std::string, OwnedMember>;

size_t skipBlanks(std::string_view t, size_t i);
// t[i] is an opening quote: the index past its closing one.
size_t skipString(std::string_view t, size_t i);
// The index past the value that starts at t[i].
size_t skipValue(std::string_view t, size_t i);
// The key a literal names; none for no string literal.
std::optional<std::string> decodeKey(std::string_view literal);

// The text without a byte order mark and the white space between tokens.
std::string compact(std::string_view text);
// The compact object text with values set in the object path leads to; none
// when that is no object.
std::optional<std::string> setIn(std::string_view object, std::span<const std::string> path,
                                 const std::map<std::string, nlohmann::json>& values);
std::string encodeMembers(const OwnedMembers& members);
std::string dump(const nlohmann::json& v);

}  // namespace

std::optional<RawMembers> ScanMembers(std::string_view t) {
  if (t.starts_with(kUtf8Bom)) t.remove_prefix(kUtf8Bom.size());
  size_t i = skipBlanks(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  RawMembers out;
  i = skipBlanks(t, i + 1);
  if (i < t.size() && t[i] == '}') return out;
  // Each turn starts at a key's opening quote, so a comma followed by '}' or by the end of the
  // text leaves the loop and gives none.
  while (i < t.size() && t[i] == '"') {
    const size_t keyEnd = skipString(t, i);
    const std::string_view literal = t.substr(i, keyEnd - i);
    auto key = decodeKey(literal);
    if (!key) return std::nullopt;
    i = skipBlanks(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skipBlanks(t, i + 1);
    const size_t valueEnd = skipValue(t, i);
    // Assigning replaces both views of an earlier member with the same decoded key, so the literal
    // kept is the last one's too.
    out[std::move(*key)] = RawMember{literal, t.substr(i, valueEnd - i)};
    i = skipBlanks(t, valueEnd);
    if (i < t.size() && t[i] == '}') return out;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = skipBlanks(t, i + 1);
  }
  return std::nullopt;
}

Result<std::string> SetMembers(std::string_view document, const std::vector<std::string>& path,
                               const std::map<std::string, nlohmann::json>& values) {
  // The scanner trusts its text: the parser vouches for it first.
  if (auto parsed = Parse(document); !parsed) return Fail(parsed.error());
  // Compacting comes before the scan, so value texts that are copied through unchanged hold no
  // white space between tokens either.
  auto edited = setIn(compact(document), path, values);
  if (!edited) return Fail("no JSON object at the path");
  return std::move(*edited);
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && isBlank(t[i])) ++i;
  return i;
}

size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped byte, so \" does not close the string. A backslash at the very end
      // takes i past the text, hence the fixed t.size() returned below.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough because accepted text has them
    // matched: {"b":[1,{"c":[]}]} goes 1, 2, 3, 4 and back to 0 at the last brace.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are jumped whole, so a bracket inside one does not change the depth.
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isBlank(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

std::optional<std::string> decodeKey(std::string_view literal) {
  // A single quote at the end of a cut text gives a literal of one byte; the substr below needs
  // both quotes.
  if (literal.size() < 2) return std::nullopt;
  if (literal.find('\\') == std::string_view::npos)
    return std::string(literal.substr(1, literal.size() - 2));
  auto decoded = Parse(literal);
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->get<std::string>();
}

std::string compact(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString && isBlank(c)) continue;
    out += c;
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\' && i + 1 < text.size()) {
      // The byte after a backslash is copied along with it, so an escaped quote does not flip
      // inString.
      out += text[++i];
    }
  }
  return out;
}

// Recurses once per path key; a missing key on the way fails and is not created.
std::optional<std::string> setIn(std::string_view object, std::span<const std::string> path,
                                 const std::map<std::string, nlohmann::json>& values) {
  auto scanned = ScanMembers(object);
  if (!scanned) return std::nullopt;
  OwnedMembers members;
  for (const auto& [key, m] : *scanned)
    members.emplace(key, OwnedMember{std::string(m.key), std::string(m.value)});
  if (!path.empty()) {
    auto it = members.find(path.front());
    if (it == members.end()) return std::nullopt;
    auto inner = setIn(it->second.value, path.subspan(1), values);
    if (!inner) return std::nullopt;
    // Replaced after setIn has returned, since the inner scan's views point into this very string.
    it->second.value = std::move(*inner);
    return encodeMembers(members);
  }
  for (const auto& [key, value] : values) {
    auto [it, added] = members.try_emplace(key);
    if (added) it->second.key = dump(key);
    it->second.value = dump(value);
  }
  return encodeMembers(members);
}

std::string encodeMembers(const OwnedMembers& members) {
  std::string out = "{";
  for (const auto& [key, m] : members) {
    if (out.size() > 1) out += ',';
    out += m.key;
    out += ':';
    out += m.value;
  }
  out += '}';
  return out;
}

std::string dump(const nlohmann::json& v) {
  // No indent and no ASCII escaping. The replace handler matters: by default the library throws on
  // invalid UTF-8.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace
}  // namespace quorlane::base::json
