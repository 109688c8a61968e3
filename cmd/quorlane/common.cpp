/*
 * Opens the data folder for the terminal commands and turns times into the short texts they print.
 * OpenDataFolder reports its own failures on standard error, so a caller only has to return 1 when
 * it gets nothing. The time texts build on each other: FormatStartedAt takes its clock time from
 * the local fields and its age from FormatAgo, which falls back to FormatDuration.
 */
#include "common.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "base/paths.hpp"
#include "commands.hpp"

namespace quorlane::cmd {
namespace {

using namespace std::chrono;

// The wall-clock fields of t in the local zone.
struct LocalFields {
  year_month_day day;
  hh_mm_ss<seconds> clock;
};

LocalFields localFields(base::Clock::time_point t) {
  const base::Time local = base::LocalTime(t);
  // Adding the zone offset before the cut to days makes the day change at local midnight: 23:30
  // UTC with an offset of 3600 s becomes 00:30 on the next day.
  const sys_seconds wall = local.seconds + seconds{local.offset_sec};
  const sys_days day = floor<days>(wall);
  return {year_month_day{day}, hh_mm_ss<seconds>{wall - day}};
}

std::string clockText(const hh_mm_ss<seconds>& c) {
  return fmt::format("{:02}:{:02}", c.hours().count(), c.minutes().count());
}

}  // namespace

std::optional<Opened> OpenDataFolder(bool daemonLog) {
  const std::string dataDir = config::DataDir();
  // The folders come first, since the log and the database are both opened below dataDir.
  if (auto st = config::EnsureDirs(dataDir); !st) {
    Print(stderr, fmt::format("error: {}\n", st.error().message));
    return std::nullopt;
  }
  std::shared_ptr<log::Logger> logger;
  if (daemonLog) logger = log::New(base::JoinPath(dataDir, "logs", "quorlane.log"), true);
  auto opened = store::Store::Open(base::JoinPath(dataDir, "quorlane.db"));
  if (!opened) {
    Print(stderr, fmt::format("error opening database: {}\n", opened.error().message));
    return std::nullopt;
  }
  Opened o{std::move(*opened), {}, std::move(logger)};
  // The configuration is loaded through o.store because opened gave up its pointer in the line
  // above.
  o.cfg = config::Load(o.store.get());
  return o;
}

std::string FormatDuration(nanoseconds d) {
  if (d < nanoseconds::zero()) return "overdue";
  const int64_t h = duration_cast<hours>(d).count();
  // Whole minutes only, rounded down: 5,430 s gives h = 1 and m = 90 % 60 = 30, so "1h30m", while
  // 59 s gives "0m".
  const int64_t m = duration_cast<minutes>(d).count() % 60;
  if (h == 0) return fmt::format("{}m", m);
  return fmt::format("{}h{}m", h, m);
}

std::string FormatAgo(nanoseconds d) {
  // 47h59m is still written in hours; 49 hours become 49 / 24 = 2 and 49 % 24 = 1, so "2d 1h".
  if (d < hours(48)) return FormatDuration(d);
  const int64_t h = duration_cast<hours>(d).count();
  return fmt::format("{}d {}h", h / 24, h % 24);
}

std::string LocalClock(base::Clock::time_point t) {
  return clockText(localFields(t).clock);
}

std::string FormatStartedAt(std::string_view stamp, base::Clock::time_point now) {
  if (stamp.empty()) return "unknown";
  const auto parsed = base::ParseRFC3339(stamp);
  if (!parsed) return std::string(stamp);
  const auto start = time_point_cast<base::Clock::duration>(parsed->Nanos());

  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const LocalFields s = localFields(start);
  std::string label = clockText(s.clock);
  // Compares the whole local date, year included, so the same day of another year still gets its
  // month and day.
  if (s.day != localFields(now).day) {
    label =
        fmt::format("{} {} {}", kMonths[unsigned(s.day.month()) - 1], unsigned(s.day.day()), label);
  }
  const auto age = now - start;
  if (age < nanoseconds::zero()) return label;
  if (age < minutes(1)) return label + " (just now)";
  return fmt::format("{} ({} ago)", label, FormatAgo(age));
}

}  // namespace quorlane::cmd
