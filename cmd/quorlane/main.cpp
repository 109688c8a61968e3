#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "commands.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: quorlane <serve|status|accounts|resume|token|recover|version>\n", stderr);
    return 1;
  }
  const std::string_view command = argv[1];
  if (command == "serve") return quorlane::cmd::RunServe();
  if (command == "version") return quorlane::cmd::RunVersion();
  fmt::print(stderr, "unknown command: {}\n", command);
  return 1;
}
