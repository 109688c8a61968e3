/*
 * Prints the discovered accounts with the pinned one marked, gathering the text in one string that
 * is written only at the end.
 */
#include <fmt/format.h>

#include <string>

#include "commands.hpp"
#include "common.hpp"

namespace quorlane::cmd {
namespace {

std::string_view mark(bool active) {
  return active ? "* " : "  ";
}

// The keychain is tested first, so an account that has both kinds shows only the keychain.
std::string_view credentialsKind(const config::Account& a) {
  if (a.HasSandboxKeychain) return "sandbox keychain";
  if (a.HasCredentialsFile) return "credentials.json";
  return "creds: no";
}

}  // namespace

int RunAccounts() {
  auto opened = OpenDataFolder();
  if (!opened) return 1;
  const std::string& pinned = opened->cfg.ClaudeConfigDir;

  std::string out = "=== Claude Code accounts ===\n\n";
  out += fmt::format("{}inherited environment\n", mark(pinned.empty()));
  for (const config::Account& a : config::DiscoverAccounts()) {
    // With no pin only the inherited line is marked; a pin that discovery does not return leaves
    // every line unmarked.
    out += fmt::format("{}{}\n", mark(!pinned.empty() && a.ConfigDir == pinned), a.Label);
    out += fmt::format("    dir:      {}\n", a.ConfigDir);
    out += fmt::format("    keychain: {}   ({})\n", a.KeychainSuffix, credentialsKind(a));
  }
  out +=
      "\n(* = active) Select via the web UI Config tab, or set\n"
      "QUORLANE_CLAUDE_CONFIG_DIR for serve/install.\n";
  Print(stdout, out);
  return 0;
}

}  // namespace quorlane::cmd
