#pragma once

// The agent CLI's options that the driver uses, written by hand from the
// CLI's own documentation (claude --help), and a parser that reads an
// argument vector the way the CLI's option parser does, so a test can tell
// whether the CLI would understand the command line the driver builds.

#include <string>
#include <string_view>
#include <vector>

namespace quorlane::testutil {

struct CliFlag {
  enum class Takes {
    Nothing,   // a boolean switch
    Value,     // <value>: exactly one, required
    Optional,  // [value]: the next argument when it is not an option
    Values,    // <values...>: one or more, up to the next option
  };
  std::vector<std::string_view> names;  // short and long forms
  Takes takes = Takes::Nothing;
  std::vector<std::string_view> choices;  // empty: any value
};

// -p/--print, --output-format, --verbose, --permission-mode, --model,
// --max-budget-usd, --mcp-config, --allowedTools/--allowed-tools,
// -r/--resume; everything else is a positional [prompt].
const std::vector<CliFlag>& ClaudeFlags();

struct ParsedCli {
  struct Use {
    std::string flag;  // as written
    std::vector<std::string> values;
  };
  std::vector<Use> options;
  std::vector<std::string> positionals;
  // One line per problem: an unknown option, a missing value, a value outside
  // the choices.
  std::vector<std::string> problems;
};

// args without the program.
ParsedCli ParseClaudeArgs(const std::vector<std::string>& args);

}  // namespace quorlane::testutil
