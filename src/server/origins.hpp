#pragma once

// The origins under which the desktop shell's web view loads the front end.
// The daemon admits them past its origin guard and the shell serves its page
// under them, so both read them from here.

#include <string_view>

namespace quorlane::server {

inline constexpr std::string_view kShellOrigins[] = {
    "quorlane://localhost",
    "http://quorlane.localhost",
    "https://quorlane.localhost",
};

}  // namespace quorlane::server
