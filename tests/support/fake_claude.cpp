/*
 * Plays the agent CLI for tests. A shell script in a temporary folder records each run in a
 * numbered folder and then sources a step the test wrote, which decides what the run prints and
 * how it exits. Steps have to be in place before the run that uses them, and records are complete
 * only once that run has written them. The other functions build strings: shell lines for steps,
 * and JSON events of one line each for those steps to print.
 */
#include "support/fake_claude.hpp"

#include <fmt/format.h>

#include <optional>
#include <sstream>

#include "base/text.hpp"

namespace quorlane::testutil {
namespace {

using nlohmann::json;

// Records the run, then sources its step. The descriptors are listed by a
// child shell: the script's own shell holds the script open.
constexpr std::string_view kScript = R"(#!/bin/sh
# Stand-in for the agent CLI, written by tests/support/fake_claude.cpp.
FAKE_DIR={dir}
# mkdir is atomic: runs started at once each get a number of their own.
n=1
while ! mkdir "$FAKE_DIR/call-$n" 2>/dev/null; do n=$((n + 1)); done
FAKE_CALL="$FAKE_DIR/call-$n"
printf '%s\0' "$@" > "$FAKE_CALL/argv"
readlink /proc/$$/fd/0 > "$FAKE_CALL/stdin-target"
cat > "$FAKE_CALL/stdin"
pwd -P > "$FAKE_CALL/cwd"
cat /proc/$$/environ > "$FAKE_CALL/env"
/bin/sh -c 'i=0; while [ $i -lt 256 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done' \
  > "$FAKE_CALL/fds"
read -r pid comm state ppid pgrp rest < /proc/$$/stat
echo "$pid $pgrp" > "$FAKE_CALL/group"
step="$FAKE_DIR/step-$n.sh"
[ -f "$step" ] || step="$FAKE_DIR/step.sh"
[ -f "$step" ] && . "$step"
exit 0
)";

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

json textBlock(std::string_view text) {
  return {{"type", "text"}, {"text", text}};
}

}  // namespace

// Returns whole "NAME=value" entries, and a name set twice gives two, so duplicates show. The "="
// must follow the name directly: "HOME" does not match "HOMEBASE=x".
std::vector<std::string> FakeClaudeCall::EnvValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      out.push_back(e);
  }
  return out;
}

FakeClaude::FakeClaude() {
  // The folder is quoted for the shell, so a temporary path with spaces still makes one
  // assignment. The owner needs execute permission because the script is started as a program
  // through its first line.
  std::string script(kScript);
  script.replace(script.find("{dir}"), 5, base::ShellQuote(dir_.path().string()));
  WriteFile(Path(), script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The step is sourced, not run, so it sees FAKE_CALL and FAKE_DIR, and an exit in it ends the
// whole run with that status; a step that runs to its end leaves the status at 0.
void FakeClaude::Step(std::string_view script) const {
  WriteFile(dir_.path() / "step.sh", script);
}

// Used in place of step.sh for that run, not in addition. With a Step and StepOnCall(2), runs 1
// and 3 source step.sh and run 2 sources step-2.sh.
void FakeClaude::StepOnCall(int n, std::string_view script) const {
  WriteFile(dir_.path() / fmt::format("step-{}.sh", n), script);
}

// The name shares the folder with the script's own files, so it must not be one of theirs, such as
// step.sh or call-1. Replay takes the returned path.
std::string FakeClaude::WriteLines(std::string_view name,
                                   const std::vector<std::string>& lines) const {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::string path = (dir_.path() / name).string();
  WriteFile(path, text);
  return path;
}

// Runs take the lowest free number, so counting from 1 up to the first gap finds them all. A run
// counts as soon as its folder exists, before its records are complete.
int FakeClaude::Calls() const {
  int n = 0;
  while (fs::is_directory(dir_.path() / fmt::format("call-{}", n + 1))) ++n;
  return n;
}

FakeClaudeCall FakeClaude::Call(int n) const {
  const fs::path rec = dir_.path() / fmt::format("call-{}", n);
  FakeClaudeCall call;
  // Arguments and environment are separated by NUL, the one byte neither can contain, so newlines
  // inside them survive.
  call.args = SplitOn(ReadFile(rec / "argv"), '\0');
  call.stdin_data = ReadFile(rec / "stdin");
  call.stdin_target = chomp(ReadFile(rec / "stdin-target"));
  call.cwd = chomp(ReadFile(rec / "cwd"));
  call.env = SplitOn(ReadFile(rec / "env"), '\0');
  for (const auto& fd : SplitOn(ReadFile(rec / "fds"), '\n')) call.fds.push_back(std::stoi(fd));
  std::istringstream group(ReadFile(rec / "group"));
  group >> call.pid >> call.pgid;
  return call;
}

// Gives 0 until the pid is written, also while the shell has created the file but not yet filled
// it, so a test can poll. Do not signal a 0: kill would take it as the caller's own group.
pid_t RecordedPid(const FakeClaude& fake, std::string_view name, int call) {
  auto text = TryReadFile(fake.Dir() / fmt::format("call-{}", call) / name);
  return text && !text->empty() ? pid_t(std::stoi(*text)) : 0;
}

namespace fake_sh {

std::string Replay(std::string_view path) {
  return "cat " + base::ShellQuote(path) + "\n";
}

// printf with %s prints each line as it is; echo in some shells would turn the backslash escapes
// of JSON into real characters.
std::string Print(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "printf '%s\\n' " + base::ShellQuote(l) + "\n";
  return out;
}

std::string PrintErr(std::string_view text) {
  return "printf '%s\\n' " + base::ShellQuote(text) + " >&2\n";
}

// $! is the latest background job, so this line has to follow its command before another one is
// started with &. RecordedPid reads the file back.
std::string RecordLastPid(std::string_view name) {
  return fmt::format("echo $! > \"$FAKE_CALL\"/{}\n", base::ShellQuote(name));
}

}  // namespace fake_sh

namespace agent_events {

std::string SystemInit(std::string_view sessionID, std::string_view model) {
  return json{{"type", "system"},        {"subtype", "init"}, {"session_id", sessionID},
              {"model", model},          {"cwd", "/work"},    {"tools", {"Bash", "Edit", "Read"}},
              {"permissionMode", "auto"}}
      .dump();
}

// The model argument goes to the top level of the event, while the model inside the message is
// fixed, so the two can differ. An empty argument leaves the top-level key out.
std::string AssistantText(std::string_view text, std::string_view model) {
  json ev = {{"type", "assistant"},
             {"message",
              {{"id", "msg_1"},
               {"role", "assistant"},
               {"model", "claude-opus-4"},
               {"content", {textBlock(text)}}}},
             {"session_id", "s"}};
  if (!model.empty()) ev["model"] = model;
  return ev.dump();
}

std::string AssistantToolUse(std::string_view id, std::string_view name, const json& input) {
  // A braced list made up of pairs that start with a string becomes a JSON object, other lists an
  // array. The extra braces after "content" therefore give an array that holds one object.
  return json{
      {"type", "assistant"},
      {"message",
       {{"role", "assistant"},
        {"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}},
      {"session_id", "s"}}
      .dump();
}

std::string UserToolResult(std::string_view toolUseID, std::string_view text, bool isError) {
  return json{{"type", "user"},
              {"message",
               {{"role", "user"},
                {"content",
                 {{{"type", "tool_result"},
                   {"tool_use_id", toolUseID},
                   {"content", text},
                   {"is_error", isError}}}}}},
              {"session_id", "s"}}
      .dump();
}

std::string UserDenial(std::string_view toolUseID, std::string_view text) {
  return UserToolResult(toolUseID, text, true);
}

std::string PermissionDenied(std::string_view message, std::string_view toolUseID,
                             std::string_view toolName) {
  json ev = {{"type", "system"},
             {"subtype", "permission_denied"},
             {"message", message},
             {"tool_name", toolName},
             {"decision_reason_type", "rule"}};
  if (!toolUseID.empty()) ev["tool_use_id"] = toolUseID;
  return ev.dump();
}

// The errors list decides three things together: with entries, the subtype is
// "error_during_execution", is_error is true and the list is sent; when it is empty, the subtype
// is "success" and the errors key is absent.
std::string ResultEvent(std::string_view text, double costUSD, int numTurns, int durationMS,
                        const std::vector<std::string>& errors) {
  json ev = {{"type", "result"},
             {"subtype", errors.empty() ? "success" : "error_during_execution"},
             {"is_error", !errors.empty()},
             {"duration_ms", durationMS},
             {"duration_api_ms", durationMS},
             {"num_turns", numTurns},
             {"result", text},
             {"session_id", "s"},
             {"total_cost_usd", costUSD}};
  if (!errors.empty()) ev["errors"] = errors;
  return ev.dump();
}

std::string IdleResult() {
  return ResultEvent("", 0, 1, 0);
}

std::string RateLimitEvent(std::string_view status, std::string_view type, int64_t resetsAt) {
  return json{
      {"type", "rate_limit_event"},
      {"rate_limit_info", {{"status", status}, {"rateLimitType", type}, {"resetsAt", resetsAt}}}}
      .dump();
}

namespace {
// The subtype says "success" although is_error is true, so a reader has to go by is_error; in
// ResultEvent the two agree. Returned as json so that CliLimitRefusal can change fields before
// dumping.
json cliErrorResult(std::string_view sessionID, std::string_view text) {
  return json{{"type", "result"},
              {"subtype", "success"},
              {"is_error", true},
              {"duration_ms", 1830},
              {"duration_api_ms", 1200},
              {"num_turns", 1},
              {"result", text},
              {"session_id", sessionID},
              {"total_cost_usd", 0},
              {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}},
              {"permission_denials", json::array()},
              {"uuid", "ab12-error"}};
}
}  // namespace

// Shares the type "system" with the init event, so a reader has to check the subtype to tell them
// apart.
std::string CliHookResponse(std::string_view sessionID) {
  return json{{"type", "system"},
              {"subtype", "hook_response"},
              {"hook_name", "SessionStart:startup"},
              {"hook_event", "SessionStart"},
              {"stdout", ""},
              {"stderr", ""},
              {"exit_code", 0},
              {"session_id", sessionID},
              {"uuid", "7d3f0c1e-hook"}}
      .dump();
}

std::string CliInit(std::string_view sessionID, std::string_view model) {
  return json{{"type", "system"},
              {"subtype", "init"},
              {"cwd", "/work"},
              {"session_id", sessionID},
              {"tools", {"Bash", "Edit", "Read"}},
              {"mcp_servers", {{{"name", "quorlane-human-loop"}, {"status", "connected"}}}},
              {"model", model},
              {"permissionMode", "auto"},
              {"slash_commands", {"compact", "review"}},
              {"apiKeySource", "none"},
              {"claude_code_version", "2.1.12"},
              {"output_style", "default"},
              {"agents", {"general-purpose"}},
              {"skills", json::array()},
              {"plugins", json::array()},
              {"uuid", "0b6c5f7e-init"}}
      .dump();
}

std::string CliStreamDelta(std::string_view sessionID, std::string_view text) {
  return json{{"type", "stream_event"},
              {"event",
               {{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "text_delta"}, {"text", text}}}}},
              {"session_id", sessionID},
              {"parent_tool_use_id", nullptr},
              {"uuid", "5e1a-delta"}}
      .dump();
}

// The overage fields read the same as in CliLimitRefusal, "rejected" and "out_of_credits"
// included; it is status that tells the two apart.
std::string CliRateLimitAllowed(std::string_view sessionID, int64_t resetsAt) {
  return json{{"type", "rate_limit_event"},
              {"rate_limit_info",
               {{"status", "allowed"},
                {"resetsAt", resetsAt},
                {"rateLimitType", "five_hour"},
                {"overageStatus", "rejected"},
                {"overageDisabledReason", "out_of_credits"},
                {"isUsingOverage", false}}},
              {"session_id", sessionID},
              {"uuid", "9a2e-allowed"}}
      .dump();
}

// One refusal as three lines: the limit event, an assistant message with the refusal text, and an
// error result that repeats it. An empty type leaves rateLimitType out of the first.
std::vector<std::string> CliLimitRefusal(std::string_view sessionID, std::string_view type,
                                         int64_t resetsAt, std::string_view text) {
  json info = {{"status", "rejected"},
               {"resetsAt", resetsAt},
               {"overageStatus", "rejected"},
               {"overageDisabledReason", "out_of_credits"},
               {"isUsingOverage", false}};
  if (!type.empty()) info["rateLimitType"] = type;
  return {
      json{{"type", "rate_limit_event"},
           {"rate_limit_info", info},
           {"session_id", sessionID},
           {"uuid", "c41d-rejected"}}
          .dump(),
      json{{"type", "assistant"},
           {"message",
            {{"id", "msg_0"},
             {"type", "message"},
             {"role", "assistant"},
             {"model", "<synthetic>"},
             {"content", {textBlock(text)}},
             {"stop_reason", "stop_sequence"}}},
           {"parent_tool_use_id", nullptr},
           {"session_id", sessionID},
           {"uuid", "e7b2-refused"},
           {"error", "rate_limit"},
           {"api_error", "usage_limit_reached"}}
          .dump(),
      [&] {
        // Starts from the plain error result, adds the API error fields and overwrites
        // duration_api_ms, 1200 becoming 0.
        json result = cliErrorResult(sessionID, text);
        result["api_error_status"] = 429;
        result["api_error"] = "usage_limit_reached";
        result["terminal_reason"] = "api_error";
        result["duration_api_ms"] = 0;
        return result.dump();
      }(),
  };
}

std::string CliErrorResult(std::string_view sessionID, std::string_view text) {
  return cliErrorResult(sessionID, text).dump();
}

namespace {
// A result in the CLI's own key order; no "result" key when text is none.
std::string cliResult(std::string_view sessionID, std::string_view subtype,
                      std::optional<std::string_view> text) {
  // ordered_json keeps the order of insertion, where plain json sorts its keys, so the text has to
  // be added right after this to land between num_turns and session_id. Any subtype but "success"
  // sets is_error.
  nlohmann::ordered_json ev = {
      {"type", "result"},     {"subtype", subtype},       {"is_error", subtype != "success"},
      {"duration_ms", 48210}, {"duration_api_ms", 45102}, {"num_turns", 12}};
  if (text) ev["result"] = *text;
  ev["session_id"] = sessionID;
  ev["total_cost_usd"] = 0.42;
  ev["usage"] = {{"input_tokens", 1200}, {"output_tokens", 3400}};
  ev["permission_denials"] = nlohmann::ordered_json::array();
  ev["uuid"] = "f00d-result";
  return ev.dump();
}
}  // namespace

std::string CliSuccessResult(std::string_view sessionID, std::string_view text) {
  return cliResult(sessionID, "success", text);
}

// With a subtype other than "success" this is an error without a result key, so a reader cannot
// count on finding text there.
std::string CliStoppedResult(std::string_view sessionID, std::string_view subtype) {
  return cliResult(sessionID, subtype, std::nullopt);
}

}  // namespace agent_events

}  // namespace quorlane::testutil
