#pragma once

// What the shell puts into its window's page: the content policy of its
// own copy of the front end and the scripts that run before the page's own.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlane::desktop {

// The one policy of every page the shell serves.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval'; connect-src 'self' http://127.0.0.1:* "
    "http://localhost:*; img-src 'self' http://127.0.0.1:* data: blob:";

// The page bridge's global, and the name its object has on the web channel.
inline constexpr std::string_view kBridgeObject = "quorlaneShell";

// "window.__QUORLANE_PORT__ = 9112;"
std::string PortScript(uint16_t port);

// Hands a click on a link with target "_blank" and a web, mail or phone
// address to the shell's open; the front end's router has already taken the
// links it handles.
std::string_view BlankLinkScript();

// Defines window.__QUORLANE_SHELL__ = { open(url), invoke(name) } at once,
// over the web channel whose client (qwebchannel.js) is given; calls made
// before the channel is up wait for it. invoke returns a promise.
std::string BridgeScript(std::string_view qwebchannelJs);

// The page with the shell's policy as a <meta http-equiv> first in its
// <head>, and every policy it carried before taken out.
std::string WithShellPolicy(std::string_view html);

}  // namespace quorlane::desktop
