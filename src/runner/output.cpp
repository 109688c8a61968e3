/*
 * Reads an agent's final message in two ways. ParseRunOutput finds the known headings, cuts the
 * text between them into sections and merges the bodies into fields, with the whole text kept in
 * Raw. The functions in internal pick out the machine-readable lines: RESULT lines first, with
 * single trailers such as PR: as the fallback, then the waiting mark and pull request URLs. Both
 * go through forEachMatch and work on views and offsets into the caller's text, while the strings
 * they return are copies.
 */
#include "runner/output.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.hpp"

#ifndef QUORLANE_GITHUB_HOST
#error "QUORLANE_GITHUB_HOST must be defined by the build"
#endif

namespace quorlane::runner {

namespace {

using Field = std::string RunOutput::*;

struct Alias {
  std::string_view key;  // heading text, trimmed, lower case
  Field field;
};

// Keys are lower case because findAlias lowers only the heading. The array size must equal the
// number of entries: a spare one would have a null field and an empty key, which a blank "##"
// heading matches.
inline constexpr std::array<Alias, 11> kSectionAliases{{
    {"summary", &RunOutput::Summary},
    {"changes", &RunOutput::Changes},
    {"what changed", &RunOutput::Changes},
    {"verification", &RunOutput::Verify},
    {"verify", &RunOutput::Verify},
    {"tests", &RunOutput::Verify},
    {"level of effort", &RunOutput::Verify},
    {"documentation", &RunOutput::Docs},
    {"docs", &RunOutput::Docs},
    {"worktree bootstrap", &RunOutput::Bootstrap},
    {"bootstrap", &RunOutput::Bootstrap},
}};

// Counted in bytes. The "..." that firstLine adds comes on top, so its result has at most 203.
inline constexpr size_t kFirstLineMax = 200;

// Latin-1 so that "." and [^\s] take every byte but the excluded ones: a
// stray invalid UTF-8 byte must not stop a line from matching. Every pattern
// is ASCII, so valid UTF-8 matches the same spans either way.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// (?m) makes ^ and $ hold at every line; "." never crosses a line feed and
// RE2's \s is exactly space, tab, LF, FF and CR.
const RE2& sectionHeaderRe() {
  // Without "##" a heading must stand alone on its line and end in a colon: "Tests:" counts,
  // "Tests: passed" does not.
  static const RE2 re(R"((?m)^(?:##\s+(.+)|([A-Z][A-Za-z ]+):)\s*$)", patternOptions());
  return re;
}
const RE2& trailerLineRe() {
  // A blank after the colon is required here, so "PR:x" does not end a section, although the value
  // patterns below do read it.
  static const RE2 re(R"((?m)^(RESULT|WORKED_IN|REPO|BRANCH|PR):[ \t].*$)", patternOptions());
  return re;
}
const RE2& resultRe() {
  // Blanks are [ \t] and not \s, so an empty "RESULT:" cannot take its value from the next line.
  // The lazy group leaves trailing blanks out. The trailer patterns below work the same way.
  static const RE2 re(R"((?m)^RESULT:[ \t]*(.+?)[ \t]*$)", patternOptions());
  return re;
}
const RE2& trailerWorkedInRe() {
  static const RE2 re(R"((?m)^WORKED_IN:[ \t]*(.+?)[ \t]*$)", patternOptions());
  return re;
}
const RE2& trailerRepoRe() {
  static const RE2 re(R"((?m)^REPO:[ \t]*(.+?)[ \t]*$)", patternOptions());
  return re;
}
const RE2& trailerBranchRe() {
  static const RE2 re(R"((?m)^BRANCH:[ \t]*(.+?)[ \t]*$)", patternOptions());
  return re;
}
const RE2& trailerPRRe() {
  static const RE2 re(R"((?m)^PR:[ \t]*(.+?)[ \t]*$)", patternOptions());
  return re;
}
const RE2& waitingHumanRe() {
  // \b rejects longer words such as WAITING_HUMANS, while other text may follow the mark.
  static const RE2 re(R"((?m)^RESULT:[ \t]*WAITING_HUMAN\b)", patternOptions());
  return re;
}
const RE2& prURLRe() {
  // QuoteMeta keeps the dots of the host literal. The match stops after the number, so
  // ".../pull/12/files" yields ".../pull/12".
  static const RE2 re("https://" + RE2::QuoteMeta(QUORLANE_GITHUB_HOST) + R"(/[^\s]+/pull/\d+)",
                      patternOptions());
  return re;
}

using Groups = std::vector<re2::StringPiece>;

// Calls onMatch with the groups of every non-overlapping match of re in text,
// left to right; groups[0] is the whole match, an unset group has no data.
// ^ and $ see text as a whole, so a match after the first still anchors to
// its own line.
template <class OnMatch>
void forEachMatch(const RE2& re, std::string_view text, OnMatch&& onMatch) {
  const int count = 1 + re.NumberOfCapturingGroups();
  Groups groups(count);
  const re2::StringPiece whole(text);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), count)) {
    // The vector is filled again by the next match, so a callback must copy what it wants to keep.
    onMatch(groups);
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;  // none of our patterns matches empty; never loop
  }
}

// The piece must point into text itself, as a set group of a match on text does; a copy or an
// unset group gives a meaningless offset.
size_t offsetIn(std::string_view text, re2::StringPiece piece) {
  return static_cast<size_t>(piece.data() - text.data());
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Null for an unknown heading. The trim matters because the "##" group can end in blanks.
const Alias* findAlias(std::string_view headingText) {
  const std::string key = lowerAscii(base::TrimSpace(headingText));
  for (const Alias& a : kSectionAliases) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

struct Heading {
  Field field;
  size_t start;      // of the heading line
  size_t bodyStart;  // end of the heading match
};

struct Section {
  Field field;
  std::string body;
};

// Unknown headings are skipped, so they and their text stay in the body of the known section
// before them.
std::vector<Heading> findHeadings(std::string_view text) {
  std::vector<Heading> headings;
  forEachMatch(sectionHeaderRe(), text, [&](const Groups& g) {
    // Group 1 is the "##" form; when it is unset, the colon form matched.
    const re2::StringPiece name = g[1].data() != nullptr ? g[1] : g[2];
    const Alias* alias = findAlias(name);
    if (alias == nullptr) return;
    const size_t start = offsetIn(text, g[0]);
    headings.push_back({alias->field, start, start + g[0].size()});
  });
  return headings;
}

// A section ends at the next known heading or at its first trailer line. In "## Summary\nFixed
// it.\nPR: x" the heading spans 0 to 10, the trailer starts at 21, and the body between them is
// trimmed to "Fixed it.".
std::vector<Section> resolveSections(std::string_view text, const std::vector<Heading>& headings) {
  std::vector<Section> sections;
  for (size_t i = 0; i < headings.size(); ++i) {
    const Heading& h = headings[i];
    const size_t limit = i + 1 < headings.size() ? headings[i + 1].start : text.size();
    const size_t end = internal::findSectionEnd(text, h.bodyStart, limit);
    sections.push_back(
        {h.field, internal::cleanSectionBody(text.substr(h.bodyStart, end - h.bodyStart))});
  }
  return sections;
}

// Verify gathers the bodies of all its headings, joined by line feeds. In the other fields the
// last body wins, but an empty one never erases an earlier text.
void mergeSection(RunOutput& out, const Section& s) {
  if (s.body.empty()) return;
  std::string& into = out.*s.field;
  if (s.field == &RunOutput::Verify && !into.empty()) {
    into += '\n';
    into += s.body;
    return;
  }
  into = s.body;
}

// Empty fields are kept so that positions hold: "a||b" gives three fields, and an empty value
// gives one.
std::vector<std::string_view> splitFields(std::string_view value) {
  std::vector<std::string_view> fields;
  for (size_t pos = 0;;) {
    const size_t bar = value.find('|', pos);
    if (bar == std::string_view::npos) {
      fields.push_back(value.substr(pos));
      return fields;
    }
    fields.push_back(value.substr(pos, bar - pos));
    pos = bar + 1;
  }
}

std::vector<AgentResult> resultLines(std::string_view text) {
  std::vector<AgentResult> results;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  forEachMatch(resultRe(), text, [&](const Groups& g) {
    const std::vector<std::string_view> fields = splitFields(g[1]);
    AgentResult r{internal::resultField(fields, 0), internal::resultField(fields, 1),
                  internal::resultField(fields, 2), internal::resultField(fields, 3)};
    // A line that names nothing but a working place is no result.
    if (r.Repo.empty() && r.Branch.empty() && r.PRURL.empty()) return;
    // The working place is not part of the key: of two lines that differ only there, the first
    // stays.
    if (!seen.emplace(r.Repo, r.Branch, r.PRURL).second) return;
    results.push_back(std::move(r));
  });
  return results;
}

std::string noneAsEmpty(std::string value) {
  return value == "none" ? std::string() : value;
}

// The longest prefix of s of at most max bytes that does not split a UTF-8
// sequence; an invalid byte counts as one character of its own.
std::string_view cutAtCharBoundary(std::string_view s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    uint32_t cp = 0;
    // At least one byte per step, or the loop would not end if nothing were decoded.
    const size_t len = std::max<size_t>(base::DecodeRune(s, end, cp), 1);
    if (end + len > max) break;
    end += len;
  }
  return s.substr(0, end);
}

}  // namespace

RunOutput ParseRunOutput(std::string_view text) {
  RunOutput out;
  out.Raw = std::string(text);
  if (text.empty()) return out;
  // Merged in text order, which decides which body wins. Text before the first known heading is
  // found only in Raw.
  for (const Section& s : resolveSections(text, findHeadings(text))) mergeSection(out, s);
  return out;
}

namespace internal {

size_t findSectionEnd(std::string_view text, size_t bodyStart, size_t limit) {
  limit = std::min(limit, text.size());
  // Clamped after limit, so the length below cannot wrap around.
  bodyStart = std::min(bodyStart, limit);
  // Matched on the slice alone: ^ holds at its start.
  const re2::StringPiece slice(text.substr(bodyStart, limit - bodyStart));
  re2::StringPiece line;
  if (!trailerLineRe().Match(slice, 0, slice.size(), RE2::UNANCHORED, &line, 1)) return limit;
  return bodyStart + static_cast<size_t>(line.data() - slice.data());
}

// The line feed of a removed trailer line stays: "a\nPR: x\nb" becomes "a\n\nb".
std::string cleanSectionBody(std::string_view text) {
  std::string kept;
  size_t from = 0;
  forEachMatch(trailerLineRe(), text, [&](const Groups& g) {
    const size_t start = offsetIn(text, g[0]);
    kept.append(text.substr(from, start - from));
    from = start + g[0].size();
  });
  kept.append(text.substr(from));
  return std::string(base::TrimSpace(kept));
}

// Trailers count only when no RESULT line gave a result, and they make one result at most. Callers
// check isWaitingHuman first, since "RESULT: WAITING_HUMAN" would be read here as a repo.
std::vector<AgentResult> parseResults(std::string_view text) {
  std::vector<AgentResult> results = resultLines(text);
  if (!results.empty()) return results;
  const AgentTrailers t = parseTrailers(text);
  if (t.WorkedIn.empty() && t.Repo.empty() && t.Branch.empty() && t.PR.empty()) return {};
  return {AgentResult{t.Repo, t.Branch, t.PR, t.WorkedIn}};
}

// A missing field, "none", "-" and an unfilled "<...>" all come back empty. Backticks go before
// these checks, so a quoted none is empty too.
std::string resultField(std::span<const std::string_view> fields, size_t index) {
  if (index >= fields.size()) return {};
  std::string_view v = base::TrimSpace(fields[index]);
  while (!v.empty() && v.front() == '`') v.remove_prefix(1);
  while (!v.empty() && v.back() == '`') v.remove_suffix(1);
  if (v == "none" || v == "-") return {};
  if (v.starts_with('<') && v.ends_with('>')) return {};
  return std::string(v);
}

AgentTrailers parseTrailers(std::string_view text) {
  return AgentTrailers{
      noneAsEmpty(lastTrailer(trailerWorkedInRe(), text)),
      noneAsEmpty(lastTrailer(trailerRepoRe(), text)),
      noneAsEmpty(lastTrailer(trailerBranchRe(), text)),
      noneAsEmpty(lastTrailer(trailerPRRe(), text)),
  };
}

// The last line wins, so a trailer at the end overrides one quoted earlier; empty when there is
// none.
std::string lastTrailer(const RE2& pattern, std::string_view text) {
  std::string last;
  forEachMatch(pattern, text,
               [&](const Groups& g) { last = g.size() > 1 ? std::string(g[1]) : std::string(); });
  return last;
}

bool isWaitingHuman(std::string_view text) {
  return RE2::PartialMatch(text, waitingHumanRe());
}

// The last URL wins. An empty return makes repoSuccess try its recovery push.
std::string extractPRURL(std::string_view text) {
  std::string last;
  forEachMatch(prURLRe(), text, [&](const Groups& g) { last = std::string(g[0]); });
  return last;
}

std::string firstLine(std::string_view text) {
  // Trimmed before the cut, so leading blank lines do not yield an empty first line.
  std::string_view line = base::TrimSpace(text);
  line = line.substr(0, line.find('\n'));
  if (line.size() <= kFirstLineMax) return std::string(line);
  return std::string(cutAtCharBoundary(line, kFirstLineMax)) + "...";
}

}  // namespace internal

}  // namespace quorlane::runner
