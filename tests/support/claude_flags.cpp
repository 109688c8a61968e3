/*
 * Walks an argument vector once from left to right and sorts it into options with their values,
 * positionals and problems. A fixed table decides how many of the following arguments an option
 * takes and which values it allows. A problem does not stop the walk, so a caller has to look at
 * the problems list to learn whether the command line was good.
 */
#include "support/claude_flags.hpp"

#include <algorithm>

namespace quorlane::testutil {
namespace {

using Takes = CliFlag::Takes;

const CliFlag* findFlag(std::string_view arg) {
  for (const auto& f : ClaudeFlags()) {
    if (std::find(f.names.begin(), f.names.end(), arg) != f.names.end()) return &f;
  }
  return nullptr;
}

// A lone "-" and an empty string count as positionals, while "-5" and "--" count as options.
bool looksLikeOption(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-';
}

}  // namespace

const std::vector<CliFlag>& ClaudeFlags() {
  static const std::vector<CliFlag> flags = {
      {{"-p", "--print"}, Takes::Nothing, {}},
      {{"--output-format"}, Takes::Value, {"text", "json", "stream-json"}},
      {{"--verbose"}, Takes::Nothing, {}},
      {{"--permission-mode"},
       Takes::Value,
       {"acceptEdits", "auto", "bypassPermissions", "manual", "dontAsk", "plan"}},
      {{"--model"}, Takes::Value, {}},
      {{"--max-budget-usd"}, Takes::Value, {}},
      {{"--mcp-config"}, Takes::Values, {}},
      {{"--allowedTools", "--allowed-tools"}, Takes::Values, {}},
      {{"-r", "--resume"}, Takes::Optional, {}},
  };
  return flags;
}

ParsedCli ParseClaudeArgs(const std::vector<std::string>& args) {
  ParsedCli out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!looksLikeOption(arg)) {
      out.positionals.push_back(arg);
      continue;
    }
    // Only a whole argument matches a name, so "--model=x" ends up as an unknown option.
    const CliFlag* flag = findFlag(arg);
    if (flag == nullptr) {
      out.problems.push_back("unknown option " + arg);
      continue;
    }
    ParsedCli::Use use{arg, {}};
    auto hasNext = [&] { return i + 1 < args.size(); };
    switch (flag->takes) {
      case Takes::Nothing:
        break;
      case Takes::Value:
        // A required value is taken whatever it looks like.
        if (hasNext())
          use.values.push_back(args[++i]);
        else
          out.problems.push_back(arg + " lacks its value");
        break;
      case Takes::Optional:
        if (hasNext() && !looksLikeOption(args[i + 1])) use.values.push_back(args[++i]);
        break;
      // Greedy: in "--mcp-config a b -p" both a and b become values, and a prompt placed right
      // after the list would be taken too.
      case Takes::Values:
        while (hasNext() && !looksLikeOption(args[i + 1])) use.values.push_back(args[++i]);
        if (use.values.empty()) out.problems.push_back(arg + " lacks its values");
        break;
    }
    // A value outside the choices is reported and still kept in the option's values.
    for (const auto& v : use.values) {
      if (!flag->choices.empty() &&
          std::find(flag->choices.begin(), flag->choices.end(), v) == flag->choices.end())
        out.problems.push_back(arg + " does not take " + v);
    }
    out.options.push_back(std::move(use));
  }
  return out;
}

}  // namespace quorlane::testutil
