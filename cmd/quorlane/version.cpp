#include <fmt/format.h>

#include <cstdio>

#include "commands.hpp"

// A release build passes its own version; everything else is "dev".
#ifndef QUORLANE_VERSION
#define QUORLANE_VERSION "dev"
#endif

namespace quorlane::cmd {

int RunVersion() {
  Print(stdout, fmt::format("quorlane {}\n", QUORLANE_VERSION));
  return 0;
}

}  // namespace quorlane::cmd
