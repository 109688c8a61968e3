#include "core/daemon_down.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "core/tray_icon.hpp"

namespace quorlane::desktop {
namespace {

constexpr size_t kMaxCause = 300;
constexpr int64_t kMaxOutput = 64 * 1024;
constexpr std::string_view kErrorMark = "[ERROR] ";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string capped(std::string_view s) {
  if (s.size() <= kMaxCause) return std::string(s);
  size_t cut = kMaxCause - 3;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

// The error a line tells, or empty.
std::string_view errorOf(std::string_view line) {
  line = trimmed(line);
  if (line.starts_with("error")) return line;
  if (auto at = line.find(kErrorMark); at != std::string_view::npos)
    return trimmed(line.substr(at + kErrorMark.size()));
  return {};
}

std::string headline(const DaemonDown& down) {
  return down.gaveUp ? "The daemon could not be started" : "The daemon is not running; restarting";
}

}  // namespace

std::string EndingError(std::string_view output) {
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t start = rest.rfind('\n', rest.size() - 1);
    const std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    if (!trimmed(line).empty()) return capped(errorOf(line));
    if (start == std::string_view::npos) break;
    rest = rest.substr(0, start);
  }
  return {};
}

std::string EndCause(std::string_view how, std::string_view output) {
  // A signal is not the daemon's own doing, and a clean exit failed nothing.
  if (how.starts_with("exit status ") && how != "exit status 0")
    if (auto e = EndingError(output); !e.empty()) return e;
  return "the daemon exited with " + std::string(how);
}

std::string ReadOutputSince(const std::string& path, int64_t from) {
  if (from < 0) return {};
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Open() || ::fstat(fd.Get(), &st) != 0 || st.st_size <= from) return {};
  const int64_t at = std::max<int64_t>(from, st.st_size - kMaxOutput);
  std::string out(size_t(st.st_size - at), '\0');
  const ssize_t n = ::pread(fd.Get(), out.data(), out.size(), at);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

std::vector<std::string> DownLines(const DaemonDown& down) {
  std::vector<std::string> lines = {headline(down)};
  if (!down.cause.empty()) lines.push_back(down.cause);
  if (!down.logPath.empty()) lines.push_back("Log: " + down.logPath);
  return lines;
}

std::string DownTooltip(const DaemonDown& down) {
  std::string text = "Quorlane — " + headline(down);
  if (!down.cause.empty()) text += ": " + down.cause;
  return text;
}

std::vector<MenuItem> DownMenu(const DaemonDown& down) {
  std::vector<MenuItem> menu;
  for (auto& line : DownLines(down)) menu.push_back(MenuItem{.Id = "down", .Text = line});
  menu.push_back(MenuItem{.Separator = true});
  menu.push_back(MenuItem{.Id = "show", .Text = "Show Window", .Enabled = true});
  menu.push_back(MenuItem{.Separator = true});
  menu.push_back(MenuItem{.Id = "quit", .Text = "Quit Quorlane", .Enabled = true});
  return menu;
}

std::string PageNoticeScript(const std::optional<DaemonDown>& down) {
  const nlohmann::json lines = down ? nlohmann::json(DownLines(*down)) : nlohmann::json(nullptr);
  // Over everything the page draws, so that a page without its daemon never
  // reads as an empty board; styled through the CSSOM, which no policy stops.
  return "(lines => {\n"
         "  const id = 'quorlane-daemon-down';\n"
         "  document.getElementById(id)?.remove();\n"
         "  if (!lines) return;\n"
         "  const box = document.createElement('div');\n"
         "  box.id = id;\n"
         "  box.setAttribute('role', 'alert');\n"
         "  Object.assign(box.style, { position: 'fixed', inset: '0', zIndex: '2147483647',\n"
         "    background: '#16181d', color: '#e8e8e8', padding: '48px',\n"
         "    font: '15px/1.5 system-ui, sans-serif', overflow: 'auto' });\n"
         "  lines.forEach((text, i) => {\n"
         "    const p = document.createElement(i === 0 ? 'h1' : 'p');\n"
         "    p.textContent = text;\n"
         "    Object.assign(p.style, i === 0 ? { fontSize: '20px', margin: '0 0 16px' }\n"
         "      : { margin: '0 0 8px', whiteSpace: 'pre-wrap', userSelect: 'text' });\n"
         "    box.append(p);\n"
         "  });\n"
         "  (document.body ?? document.documentElement).append(box);\n"
         "})(" +
         lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

void ReportDaemonDown(Ui& ui, TrayState& state, const std::optional<DaemonDown>& down) {
  // Held across the UI calls, as the refresh does, so the two never interleave.
  std::lock_guard lock(state.mu);
  if (state.down == down) return;
  state.down = down;
  ui.SetPageNotice(PageNoticeScript(down));
  if (!ui.HasTray()) return;
  if (down) {
    (void)ui.SetTrayMenu(DownMenu(*down));
    ui.SetTrayTooltip(DownTooltip(*down));
    if (state.lastLevel != 4 || state.lastRing) {
      ui.SetTrayIcon(GenerateTrayIcon(4, false));
      state.lastLevel = 4;
      state.lastRing = false;
    }
  } else {
    (void)ui.SetTrayMenu(FirstMenu());
    ui.SetTrayTooltip("Quorlane");
  }
  state.lastSignature.clear();  // the next refresh rebuilds from what it reads
}

}  // namespace quorlane::desktop
