/*
 * Turns a status reading and a keep-awake reading into menu items and a tooltip line. BuildMenu
 * lays the items out in a fixed order and leaves most of the wording to small helpers; Tooltip
 * shares the reset and request labels with it, so the two agree. Missing fields fall back to zero,
 * IDLE or dashes, or drop their part of the text. The current time is passed in rather than read,
 * so results can be checked against a fixed moment.
 */
#include "core/tray_menu.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "base/time.hpp"

namespace quorlane::desktop {
namespace {

using std::chrono::system_clock;

// Indexed by tm_wday, which counts from Sunday as 0; the months below follow tm_mon, with January
// as 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounded to the nearest with exact ties to even, as printf does.
std::string fixed(double x, int decimals) {
  // A number too long for the buffer is cut short by snprintf, not written past the end.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::tm local(std::time_t t) {
  // POSIX does not require localtime_r to read TZ again, so without the tzset call a changed zone
  // could go unnoticed.
  std::tm tm{};
  ::tzset();
  ::localtime_r(&t, &tm);
  return tm;
}

std::optional<std::time_t> instant(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t) return std::nullopt;
  // Fractions of a second are dropped; the texts show nothing finer than seconds.
  return std::time_t(t->seconds.time_since_epoch().count());
}

int hour12(const std::tm& tm) {
  // Hours 0 and 12 both read as 12, and 15 reads as 3.
  return tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
}
const char* ampm(const std::tm& tm) {
  return tm.tm_hour < 12 ? "am" : "pm";
}
// "3:07pm"
std::string clock12(const std::tm& tm) {
  return fmt::format("{}:{:02}{}", hour12(tm), tm.tm_min, ampm(tm));
}

// At most 30 bytes whole; longer titles keep their longest beginning of at
// most 27 bytes that ends between two characters, and "...".
std::string shortTitle(const std::string& title) {
  if (title.size() <= 30) return title;
  // title[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back: with a two-byte character at offsets 26 and 27, the cut
  // goes from 27 to 26.
  size_t cut = 27;
  while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
  return title.substr(0, cut) + "...";
}

// The count comes from its own field, not from the list's length, so "Running: 5" can stand above
// fewer run lines.
std::string runningText(const ApiStatus& s, system_clock::time_point now) {
  std::string text = fmt::format("Running: {}", s.RunningCount.value_or(0));
  if (!s.RunningRuns) return text;
  const std::tm today = local(system_clock::to_time_t(now));
  size_t seen = 0;
  for (const auto& run : *s.RunningRuns) {
    // Counts entries looked at, not lines written: an untitled run still uses up one of the three
    // places.
    if (seen++ == 3) break;
    if (!run.Title) continue;
    text += fmt::format("\n  #{} {}", run.RunID.value_or(0), shortTitle(*run.Title));
    if (auto at = run.StartedAt ? instant(*run.StartedAt) : std::nullopt) {
      const std::tm tm = local(*at);
      // The year is compared too, or a run from the same day of another year would pass as
      // today's.
      bool sameDay = tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday;
      text += sameDay
                  ? fmt::format("  started {}", clock12(tm))
                  : fmt::format("  started {} {} {}", kMonths[tm.tm_mon], tm.tm_mday, clock12(tm));
    }
  }
  return text;
}

std::string keepAwakeText(const ApiCaffeinate& c) {
  // An absent Active does not equal true, so an empty reading says OFF; an absent Manual likewise
  // says auto.
  if (c.Active != true) return "Caffeinate: OFF — click to enable";
  const char* mode = c.Manual == true ? "manual" : "auto";
  if (!c.Uptime || c.Uptime->empty() || *c.Uptime == "0s")
    return fmt::format("Caffeinate: ON — {}", mode);
  return fmt::format("Caffeinate: ON — {} ({})", mode, *c.Uptime);
}

std::string freshnessText(const ApiStatus& s) {
  if (auto at = s.CapturedAt ? instant(*s.CapturedAt) : std::nullopt) {
    const std::tm tm = local(*at);
    return fmt::format("Usage as of {:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return "Usage as of --:--:--";
}

MenuItem item(std::string id, std::string text, bool enabled) {
  return MenuItem{.Id = std::move(id), .Text = std::move(text), .Enabled = enabled};
}
MenuItem separator() {
  return MenuItem{.Separator = true};
}

}  // namespace

// The ids are the ones BuildMenu uses, so ActionForMenuItem serves both menus alike.
std::vector<MenuItem> FirstMenu() {
  return {item("show", "Show Window", true), item("caffeinate", "Caffeinate: --", true),
          separator(), item("quit", "Quit Quorlane", true)};
}

std::optional<std::string> ResetDayLabel(std::string_view rfc3339) {
  auto at = instant(rfc3339);
  if (!at) return std::nullopt;
  const std::tm tm = local(*at);
  if (tm.tm_min == 0) return fmt::format("{} {}{}", kDays[tm.tm_wday], hour12(tm), ampm(tm));
  return fmt::format("{} {}", kDays[tm.tm_wday], clock12(tm));
}

std::string Countdown(system_clock::time_point now, system_clock::time_point then) {
  // The cast truncates toward zero: 999 ms left becomes 0 and reads "now", while 1 to 59 seconds
  // read "0m".
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(then - now).count();
  if (s < 1) return "now";
  // Smaller units are dropped, not rounded: 90061 s is a day, an hour and 61 s, and gives "1d 1h".
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
  if (s % 86400 >= 3600) return fmt::format("{}h {}m", (s % 86400) / 3600, (s % 3600) / 60);
  return fmt::format("{}m", (s % 3600) / 60);
}

std::string PendingRequestsLabel(uint64_t n) {
  return fmt::format("{} request{} waiting for you", n, n == 1 ? "" : "s");
}

std::vector<MenuItem> BuildMenu(const ApiStatus& s, const ApiCaffeinate& c,
                                system_clock::time_point now) {
  std::vector<MenuItem> menu;
  // Absent and zero are treated alike: both leave out the item together with its separator.
  if (s.PendingRequestCount.value_or(0) > 0) {
    menu.push_back(item("requests", PendingRequestsLabel(*s.PendingRequestCount), true));
    menu.push_back(separator());
  }
  menu.push_back(item("u5", fmt::format("5h:  {}%", fixed(s.FiveHourUtil.value_or(0), 1)), false));
  std::string week = fmt::format("7d:  {}%", fixed(s.SevenDayUtil.value_or(0), 1));
  if (auto label = s.SevenDayResetsAt ? ResetDayLabel(*s.SevenDayResetsAt) : std::nullopt) {
    // A label exists only if this same text has parsed, so the result is used without another
    // check.
    auto at = base::ParseRFC3339(*s.SevenDayResetsAt);
    week += fmt::format("  — resets {} ({})", *label,
                        Countdown(now, system_clock::time_point(at->Nanos())));
  }
  menu.push_back(item("u7", std::move(week), false));
  menu.push_back(separator());
  menu.push_back(item("win", fmt::format("Window: {}", s.WindowState.value_or("IDLE")), false));
  menu.push_back(item("run", runningText(s, now), false));
  menu.push_back(item("caffeinate", keepAwakeText(c), true));
  menu.push_back(separator());
  menu.push_back(item("staleness", freshnessText(s), false));
  menu.push_back(separator());
  menu.push_back(item("show", "Show Window", true));
  menu.push_back(separator());
  menu.push_back(item("quit", "Quit Quorlane", true));
  return menu;
}

std::string Tooltip(const ApiStatus& s) {
  // The optional parts carry their own leading bar, so leaving one out leaves no stray separator.
  std::string reset;
  if (auto label = s.SevenDayResetsAt ? ResetDayLabel(*s.SevenDayResetsAt) : std::nullopt)
    reset = " | 7d resets " + *label;
  std::string requests;
  if (s.PendingRequestCount.value_or(0) > 0)
    requests = " | " + PendingRequestsLabel(*s.PendingRequestCount);
  // No decimals here, against one in the menu: 42.5 shows as 42% in the tooltip and 42.5% in the
  // menu.
  return fmt::format("Quorlane — 5h: {}% | 7d: {}%{} | {} | {} running{}",
                     fixed(s.FiveHourUtil.value_or(0), 0), fixed(s.SevenDayUtil.value_or(0), 0),
                     reset, s.WindowState.value_or("IDLE"), s.RunningCount.value_or(0), requests);
}

}  // namespace quorlane::desktop
