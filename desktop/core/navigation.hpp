#pragma once

// Where the window's page may go, and what the page may ask of the shell.
// Takes URLs already parsed (scheme and host lower-cased) so that the Qt
// layer's parser is the only one.

#include <cstdint>
#include <string_view>

#include "core/shell.hpp"

namespace quorlane::desktop {

// The scheme the shell serves its own copy of the front end under; its
// origin is "quorlane://localhost".
inline constexpr std::string_view kShellScheme = "quorlane";
inline constexpr std::string_view kShellHost = "localhost";

enum class Navigation {
  Allow,
  // Cancel, and hand the whole URL to the system's default handler.
  OpenExternally,
  Cancel,
};

// The window's navigation filter. Writes the "[nav]" line of a hand-off.
Navigation DecideNavigation(std::string_view scheme, std::string_view host, std::string_view url,
                            Log& log);

// A page's address as parsed; port -1 when the URL names none.
struct PageAddress {
  std::string_view scheme;
  std::string_view host;
  int port = -1;
};

// Whether a page at this address may use the page bridge: the shell's own
// pages, or the daemon's copy at 127.0.0.1 on its port. Any other local
// server the window was sent to gets nothing.
bool BridgeAllowed(const PageAddress& page, uint16_t daemonPort);

// Whether the bridge's open may hand a URL of this scheme to the system.
bool OpenableScheme(std::string_view scheme);

}  // namespace quorlane::desktop
