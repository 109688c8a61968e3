#pragma once

// The log the core's tests hand in: every line kept as "LEVEL message", and
// each checked to come from the shell's own target.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"

namespace quorlane::desktop::testing {

class RecordingLog : public Log {
 public:
  std::vector<std::string> lines;

  void Write(Level level, std::string_view target, std::string_view message) override {
    static constexpr const char* kWords[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    EXPECT_EQ(target, kShellTarget);
    lines.push_back(fmt::format("{} {}", kWords[int(level)], message));
  }

  // The lines that hold part.
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace quorlane::desktop::testing
