/*
 * Decides by scheme, host and port where the window may go, which pages get the bridge, and which
 * URLs may be handed to the system. Comparisons are exact and case-sensitive, so callers must pass
 * parsed, lower-cased parts. What no rule names is refused.
 */
#include "core/navigation.hpp"

#include <fmt/format.h>

namespace quorlane::desktop {

Navigation DecideNavigation(std::string_view scheme, std::string_view host, std::string_view url,
                            Log& log) {
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == kShellScheme) {
    return Navigation::Allow;
  }
  if (scheme == "http" || scheme == "https") {
    if (host == "127.0.0.1" || host == "localhost") return Navigation::Allow;
    log.Info(fmt::format("[nav] opening external URL in browser: {}", url));
    return Navigation::OpenExternally;
  }
  if (scheme == "mailto") {
    log.Info(fmt::format("[nav] opening mail client: {}", url));
    return Navigation::OpenExternally;
  }
  // Reached by schemes such as file, javascript and tel; no line is logged for them.
  return Navigation::Cancel;
}

bool BridgeAllowed(const PageAddress& page, uint16_t daemonPort) {
  // Stricter than the navigation filter, which lets the shell's scheme through with any host.
  if (page.scheme == kShellScheme) return page.host == kShellHost && page.port == -1;
  // A URL without a port is at http's own.
  int port = page.port == -1 ? 80 : page.port;
  return page.scheme == "http" && page.host == "127.0.0.1" && port == daemonPort;
}

bool OpenableScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace quorlane::desktop
