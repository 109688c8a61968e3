#include <fmt/format.h>

#include "commands.hpp"
#include "common.hpp"
#include "usage/usage.hpp"

namespace quorlane::cmd {

// Resume lines paste our standard output into CLAUDE_CODE_OAUTH_TOKEN: on
// success it is the token and one line end, on failure nothing at all.
int RunToken() {
  auto opened = OpenDataFolder();
  if (!opened) return 1;
  const config::Config& cfg = opened->cfg;
  if (cfg.ClaudeConfigDir.empty()) {
    Print(stderr, "no pinned account: claude finds its own credentials\n");
    return 1;
  }
  auto bundle = usage::BundleForAccount(cfg.ClaudeConfigDir, cfg.SandboxKeychain,
                                        cfg.SandboxKeychainPasswordFile);
  if (!bundle) {
    Print(stderr, fmt::format("error resolving token bundle: {}\n", bundle.error().message));
    return 1;
  }
  auto fresh = usage::EnsureFresh(&*bundle);
  if (!fresh) {
    Print(stderr, fmt::format("error refreshing token: {}\n", fresh.error().message));
    return 1;
  }
  Print(stdout, fresh->AccessToken + "\n");
  return 0;
}

}  // namespace quorlane::cmd
