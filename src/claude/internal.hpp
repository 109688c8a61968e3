#pragma once

// Internals of the claude component that its tests reach directly.

#include <optional>
#include <string>
#include <string_view>

#include "claude/claude.hpp"

namespace quorlane::claude::internal {

// The tool-use id a refusal answers: the first non-empty id of the event's
// tool_result_meta, else the first non-empty tool_use_id of a "tool_result"
// block; "" when neither has one.
std::string deniedToolUseID(const Event& ev);

// The first text of an error "tool_result" block (contentText, trimmed) that
// begins with a refusal phrase; "" without one or without a message.
std::string denialTextFromBlocks(const std::optional<AssistantMessage>& msg);

// The text, trimmed and in any case, begins with "the user doesn't want to
// proceed with this tool use" or "the user doesn't want to take this action
// right now".
bool hasDenialPrefix(std::string_view text);

// A non-execution kind that means a refusal: a listed one, or one that
// speaks of reject, denied or deny and is not interrupted or cancelled.
bool isRejectedKind(std::string_view kind);

// A raw content value as text: a JSON string is itself, a list of blocks the
// non-empty texts of its blocks joined with "\n", anything else "".
std::string contentText(std::string_view raw);

// Invalid UTF-8 bytes and unpaired \uD800-\uDFFF escapes replaced by U+FFFD
// into out; false (out untouched) when the text needs no repair.
bool repairText(std::string_view in, std::string& out);

}  // namespace quorlane::claude::internal
