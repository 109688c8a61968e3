#pragma once

// A daemon that is down, told in the window and the tray: the daemon's own
// reason for ending, where its output is, and whether the shell still tries.
// Until it is cleared the page carries a notice over the whole window and
// the tray its own menu, tooltip and the grey icon of start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"

namespace quorlane::desktop {

// The error a daemon's output ends with: its last line that is not blank,
// when that one begins "error" (what serve prints before it exits) or holds
// a log line's "[ERROR] " (the text after it). Empty otherwise: an error
// logged earlier is one the daemon went on from. At most 300 bytes, cut
// between two characters.
std::string EndingError(std::string_view output);

// Why a child of ours ended, for the window and the tray: how it ended
// ("exit status 1", "signal 9"), or the error its output ends with when it
// exited with a failing status.
std::string EndCause(std::string_view how, std::string_view output);

// The end of path from byte offset from on, at most the last 64 KiB of it;
// empty when it cannot be read.
std::string ReadOutputSince(const std::string& path, int64_t from);

// The headline, the cause (when known) and "Log: <path>" (when there is one).
std::vector<std::string> DownLines(const DaemonDown& down);

// "Quorlane — <headline>: <cause>".
std::string DownTooltip(const DaemonDown& down);

// The tray's menu while the daemon is down: its lines, disabled, then Show
// Window and Quit.
std::vector<MenuItem> DownMenu(const DaemonDown& down);

// The page's script: shows the notice of down over the page, or takes it
// away for none. The texts go in as text, never as markup.
std::string PageNoticeScript(const std::optional<DaemonDown>& down);

// Sets the window's notice and the tray for down (none: the daemon serves
// again; the tray goes back to its start-up menu until the next refresh
// rebuilds it). Nothing is done when down is what was reported last. Takes
// state's lock; the caller holds no other.
void ReportDaemonDown(Ui& ui, TrayState& state, const std::optional<DaemonDown>& down);

}  // namespace quorlane::desktop
