#pragma once

// Readers of the agent's output protocol that the runner calls one by one
// (and the tests reach directly). All are pure: no state, no I/O, no errors;
// text outside the protocol gives empty values.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner.hpp"

namespace re2 {
class RE2;
}

namespace quorlane::runner::internal {

// Where a section body that starts at bodyStart ends: the start of the first
// trailer line (RESULT:, WORKED_IN:, REPO:, BRANCH:, PR: followed by a space
// or tab) in text[bodyStart, limit), searched in that slice alone, or limit
// when there is none. limit beyond the text means its end; bodyStart beyond
// limit means limit.
size_t findSectionEnd(std::string_view text, size_t bodyStart, size_t limit);

// text without its trailer lines (their line feeds stay) and without
// surrounding white space.
std::string cleanSectionBody(std::string_view text);

// One result per distinct (repository, branch, pull-request URL) of the
// "RESULT: repo | branch | url | path" lines, first one first; lines whose
// three key fields are all empty are skipped. Without any such result, one
// result from the single-repository trailers when any of them is set;
// otherwise empty.
std::vector<AgentResult> parseResults(std::string_view text);

// fields[index] trimmed of white space, then of every leading and trailing
// backtick; empty when there is no such field, when it is "none" or "-", or
// when it is a "<placeholder>".
std::string resultField(std::span<const std::string_view> fields, size_t index);

// The four single-repository trailers, each the last line of its key.
AgentTrailers parseTrailers(std::string_view text);

// Group 1 of the last match of pattern (which has at least one group) in
// text; empty when nothing matches.
std::string lastTrailer(const re2::RE2& pattern, std::string_view text);

// True when some line starts with "RESULT:", optional spaces or tabs and the
// whole word WAITING_HUMAN.
bool isWaitingHuman(std::string_view text);

// The last pull-request URL on the GitHub web host in text, ending at the
// pull request's number; empty when there is none.
std::string extractPRURL(std::string_view text);

// The first line of text once surrounding white space is removed, for log
// lines and quotes. Longer than 200 bytes: cut to at most 200 bytes, back to
// a UTF-8 character boundary, and "..." appended.
std::string firstLine(std::string_view text);

}  // namespace quorlane::runner::internal
