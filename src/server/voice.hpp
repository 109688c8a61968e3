#pragma once

// Turning a voice transcript into a task: the agent CLI in print mode judges
// whether the transcript describes a task and, if so, words its title and
// prompt.

#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "log/log.hpp"

namespace quorlane::server::internal {

struct StructuredTask {
  std::string Title;
  std::string Prompt;
  bool Found = true;  // false only when the agent judged there is no task
};

// The agent CLI the structuring runs: $HOME/.local/bin/claude, else
// /usr/local/bin/claude, else the bare name for the search path.
std::string voiceAgentProgram();

// The task-parser prompt with the transcript inserted as it is.
std::string taskParserPrompt(std::string_view transcript);

// Reads the agent's VALID/TITLE/PROMPT lines; the title falls back to
// fallbackTitle when no non-empty TITLE line came before the prompt.
StructuredTask parseClaudeOutput(std::string_view output, std::string_view fallbackTitle);

// Asks the agent CLI, bounded by ctx. A CLI that cannot start, fails or is
// ended by ctx gives the transcript as title, an empty prompt and Found.
// What the CLI left running is ended before the answer, and logged.
StructuredTask structureWithClaude(const base::CancelToken& ctx, const std::string& transcript,
                                   const std::shared_ptr<log::Logger>& logger = nullptr);

}  // namespace quorlane::server::internal
