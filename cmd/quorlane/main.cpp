#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

// A parent may start us with 0, 1 or 2 closed; the lock file or the log would
// then be opened under that number and receive our "standard error" lines.
void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) ::close(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  occupyStandardDescriptors();
  if (argc < 2) {
    quorlane::cmd::Print(stderr,
                         "usage: quorlane <serve|status|accounts|resume|token|recover|version>\n");
    return 1;
  }
  const std::string_view command = argv[1];
  if (command == "serve") return quorlane::cmd::RunServe();
  if (command == "status") return quorlane::cmd::RunStatus();
  if (command == "accounts") return quorlane::cmd::RunAccounts();
  if (command == "resume") return quorlane::cmd::RunResume({argv + 2, argv + argc});
  if (command == "token") return quorlane::cmd::RunToken();
  if (command == "recover") return quorlane::cmd::RunRecover();
  if (command == "version") return quorlane::cmd::RunVersion();
  quorlane::cmd::Print(stderr, fmt::format("unknown command: {}\n", command));
  return 1;
}
