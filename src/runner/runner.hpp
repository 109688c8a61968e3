#pragma once

// The runner: one run of a task, from workspace to recorded outcome. For now
// it holds what reads the agent's final message.

#include <string>
#include <string_view>

namespace quorlane::runner {

// The agent's final message split into its Markdown sections. A field whose
// section is missing or empty is empty; Raw is the whole input.
struct RunOutput {
  std::string Summary;
  std::string Changes;
  std::string Verify;  // every verification-like section, joined with "\n"
  std::string Docs;
  std::string Bootstrap;
  std::string Raw;
};

// One repository the agent reports having touched.
struct AgentResult {
  std::string Repo;  // owner/name
  std::string Branch;
  std::string PRURL;
  std::string WorkedIn;  // absolute path where the agent worked
};

// The values of the single-repository trailer lines (WORKED_IN:, REPO:,
// BRANCH:, PR:), each from the last line of its key; "none" reads as empty.
struct AgentTrailers {
  std::string WorkedIn;
  std::string Repo;
  std::string Branch;
  std::string PR;
};

// Reads the sections of the agent's final message. Headings are "## Name" or
// a line "Name:" alone; only the known names open a section (others stay in
// the body above them), and a body ends at its first trailer line. The last
// non-empty body of a field wins, except Verify, which collects them all in
// order. Never fails: text outside the protocol gives empty fields.
RunOutput ParseRunOutput(std::string_view text);

}  // namespace quorlane::runner
