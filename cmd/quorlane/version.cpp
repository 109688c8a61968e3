#include <fmt/format.h>

#include <cstdio>

#include "commands.hpp"

// A release build passes its own version; everything else is "dev".
#ifndef QUORLANE_VERSION
#define QUORLANE_VERSION "dev"
#endif

namespace quorlane::cmd {

int RunVersion() {
  fmt::print(stdout, "quorlane {}\n", QUORLANE_VERSION);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace quorlane::cmd
