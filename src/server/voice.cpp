// The voice endpoints' structuring step.

#include "server/voice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace quorlane::server::internal {
namespace {

std::string envOr(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

std::string_view afterPrefix(std::string_view line, std::string_view prefix) {
  return base::TrimSpace(line.substr(prefix.size()));
}

}  // namespace

std::string voiceAgentProgram() {
  for (std::string candidate :
       {envOr("HOME") + "/.local/bin/claude", std::string("/usr/local/bin/claude")}) {
    if (base::PathExists(candidate)) return candidate;
  }
  return "claude";
}

std::string taskParserPrompt(std::string_view transcript) {
  return fmt::format(
      "You are a task parser for a software-engineering task manager. You are given the "
      "transcription of a voice note. Decide whether it describes a reasonable task and, if it "
      "does, extract a title and a prompt for it.\n"
      "\n"
      "Voice transcription: \"{}\"\n"
      "\n"
      "It is NOT a reasonable task when it is silence, gibberish, off-topic conversation, too "
      "vague to act on, or not a software or work task. In those cases answer with exactly this "
      "line and nothing else:\n"
      "VALID: no\n"
      "\n"
      "Otherwise answer in exactly this format, with no markdown and no extra text, one item per "
      "line:\n"
      "VALID: yes\n"
      "TITLE: <concise task title, under 80 chars>\n"
      "PROMPT: <detailed instructions for an AI agent to complete the task>\n",
      transcript);
}

StructuredTask parseClaudeOutput(std::string_view output, std::string_view fallbackTitle) {
  std::string title;
  std::vector<std::string_view> prompt;
  bool inPrompt = false;
  std::string_view rest = base::TrimSpace(output);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!inPrompt && line.starts_with("VALID:")) {
      if (afterPrefix(line, "VALID:") == "no") return StructuredTask{"", "", false};
    } else if (!inPrompt && line.starts_with("TITLE:")) {
      title = std::string(afterPrefix(line, "TITLE:"));
    } else if (line.starts_with("PROMPT:")) {
      std::string_view first = afterPrefix(line, "PROMPT:");
      if (!first.empty()) prompt.push_back(first);
      inPrompt = true;
    } else if (inPrompt) {
      prompt.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  StructuredTask out;
  out.Title = title.empty() ? std::string(fallbackTitle) : title;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (i > 0) out.Prompt += '\n';
    out.Prompt += prompt[i];
  }
  return out;
}

StructuredTask structureWithClaude(const base::CancelToken& ctx, const std::string& transcript) {
  base::Command cmd;
  cmd.argv = {voiceAgentProgram(), "--print", "-p", taskParserPrompt(transcript)};
  std::vector<std::string> env = base::CurrentEnvironment();
  base::SetEnv(env, "PATH", envOr("PATH") + ":/usr/local/bin:" + envOr("HOME") + "/.local/bin");
  cmd.env = std::move(env);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Zero would mean no limit at all.
    cmd.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  auto result = base::RunProcess(cmd, ctx.StopToken());
  if (!result || !result->Success()) return StructuredTask{transcript, "", true};
  return parseClaudeOutput(result->stdout_data, transcript);
}

}  // namespace quorlane::server::internal
