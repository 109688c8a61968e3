// The agent's refusals for a spent limit and the reset times they name.

#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "claude/claude.hpp"

namespace quorlane::claude {
namespace {

using namespace std::chrono;
using base::SysSeconds;

// Latin-1, so a stray invalid UTF-8 byte in a standard-error line cannot stop
// a match; the non-ASCII characters are spelt as their UTF-8 bytes and
// alternations, never inside a character class.
RE2::Options bytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& wideLimitRe() {
  static const RE2 re(
      "You(?:'|\xE2\x80\x99)ve hit your (?:[A-Za-z0-9-]+ )?limit"
      "|usage limit reached"
      "|limit reached (?:\xE2\x88\x99|\xC2\xB7) resets"
      "|out of extra usage",
      bytePatterns());
  return re;
}

const RE2& zonedResetRe() {
  static const RE2 re(R"(resets\s+(\d{1,2}(?::\d{2})?\s*(?:am|pm))\s+\(([^)]+)\))", bytePatterns());
  return re;
}

// The older result form: "Claude AI usage limit reached|1751371200".
const RE2& unixResetRe() {
  static const RE2 re(R"(usage limit reached\|(\d{1,19})\b)", bytePatterns());
  return re;
}

// "resets 3pm" with no zone after it.
const RE2& localResetRe() {
  static const RE2 re(R"(resets\s+(\d{1,2}(?::\d{2})?(?:am|pm))\b)", bytePatterns());
  return re;
}

// The agent's own prose may quote the wider forms; only these two mean its
// turn was refused.
bool strictLimitText(std::string_view text) {
  return text.find("You've hit your limit") != std::string_view::npos ||
         text.find("You\xE2\x80\x99ve hit your limit") != std::string_view::npos;
}

struct WallTime {
  int hour = 0;  // 0..23
  int minute = 0;
};

// "5pm", "11:30am": ":00" goes in before the first am/pm when there is no
// colon, then h:mm directly followed by am or pm, the hour at most 12.
std::optional<WallTime> parseWallTime(std::string_view raw) {
  std::string t(base::TrimSpace(raw));
  if (t.find(':') == std::string::npos) {
    for (std::string_view half : {"am", "pm"}) {
      size_t at = t.find(half);
      if (at != std::string::npos) t.insert(at, ":00");
    }
  }
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2) return std::nullopt;
  if (t.size() != colon + 5) return std::nullopt;  // ":mm" and am/pm
  auto hour = base::ParseInt64(std::string_view(t).substr(0, colon));
  std::string_view mm = std::string_view(t).substr(colon + 1, 2);
  std::string_view half = std::string_view(t).substr(colon + 3);
  if (!hour || *hour > 12) return std::nullopt;
  if (mm[0] < '0' || mm[0] > '5' || mm[1] < '0' || mm[1] > '9') return std::nullopt;
  if (half != "am" && half != "pm") return std::nullopt;
  WallTime w{static_cast<int>(*hour % 12), (mm[0] - '0') * 10 + (mm[1] - '0')};
  if (half == "pm") w.hour += 12;
  return w;
}

ResetTime zoned(SysSeconds t, const date::time_zone& zone) {
  auto info = zone.get_info(t);
  return ResetTime{base::Time{t, 0, static_cast<int32_t>(info.offset.count())}, info.abbrev};
}

// Today in the zone at the wall time. A wall time in a gap reads with the
// offset before it, a repeated one as its first occurrence: date's own
// conversion throws for both.
SysSeconds todayAt(const date::time_zone& zone, base::Clock::time_point now, WallTime w) {
  auto local = zone.to_local(floor<seconds>(now));
  auto day = floor<days>(local);
  auto wall = day + hours{w.hour} + minutes{w.minute};
  auto info = zone.get_info(wall);
  return SysSeconds{wall.time_since_epoch() - info.first.offset};
}

ResetTime resetInZone(std::string_view name, base::Clock::time_point now, WallTime w) {
  try {
    const date::time_zone* zone = date::locate_zone(std::string(base::TrimSpace(name)));
    SysSeconds t = todayAt(*zone, now, w);
    if (t < now) t += hours{24};
    return zoned(t, *zone);
  } catch (const std::exception&) {
    return ResetTime{};  // unknown zone, or no zone database
  }
}

// A moment as the local zone (TZ) shows it; the agent's Unix reset times
// are shown so.
ResetTime localTime(base::SysSeconds t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  tzset();
  if (localtime_r(&tt, &tm) == nullptr) return ResetTime{base::Time{t, 0, 0}, "UTC"};
  std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return ResetTime{base::Time{t, 0, static_cast<int32_t>(tm.tm_gmtoff)}, zone};
}

// A reset given in Unix seconds, seen at now: none past the horizon, which
// no refusal seen by now can name (milliseconds, say), and never a time the
// calendar cannot write.
ResetTime unixReset(int64_t secs, base::Clock::time_point now) {
  if (secs <= 0) return ResetTime{};
  const SysSeconds at{seconds{secs}};
  if (at > floor<seconds>(now) + kResetHorizon) return ResetTime{};
  return localTime(at);
}

// The same in the local zone, through the C library so TZ counts.
ResetTime resetInLocalZone(base::Clock::time_point now, WallTime w) {
  std::time_t nowT = base::Clock::to_time_t(now);
  std::tm tm{};
  tzset();
  if (localtime_r(&nowT, &tm) == nullptr) return ResetTime{};
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return ResetTime{};
  SysSeconds at{seconds{t}};
  if (at < now) at += hours{24};
  return localTime(at);
}

const RE2& notLoggedInRe() {
  static const RE2 re(
      "(?i)invalid api key|run /login|authentication_error|api error: 401|oauth token has "
      "expired|oauth token (?:was )?revoked",
      bytePatterns());
  return re;
}

constexpr std::string_view kModelFamilies[] = {"opus", "sonnet", "haiku"};

}  // namespace

bool IsNotLoggedInMessage(std::string_view text) {
  return RE2::PartialMatch(text, notLoggedInRe());
}

std::string LimitModelFamily(std::string_view limitType) {
  constexpr std::string_view kWeekly = "seven_day_";
  if (!limitType.starts_with(kWeekly)) return "";
  std::string_view rest = limitType.substr(kWeekly.size());
  for (std::string_view family : kModelFamilies) {
    if (rest == family) return std::string(family);
  }
  return "";
}

bool ModelInFamily(std::string_view model, std::string_view family) {
  if (family.empty()) return false;
  std::string lower(model);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(family) != std::string::npos;
}

bool IsRateLimitMessage(std::string_view text) {
  return RE2::PartialMatch(text, wideLimitRe());
}

ResetTime ParseResetTime(std::string_view text, base::Clock::time_point now) {
  re2::StringPiece timeText, zoneName;
  if (RE2::PartialMatch(text, zonedResetRe(), &timeText, &zoneName)) {
    auto w = parseWallTime(timeText);
    if (!w) return ResetTime{};
    return resetInZone(zoneName, now, *w);
  }
  if (RE2::PartialMatch(text, localResetRe(), &timeText)) {
    auto w = parseWallTime(timeText);
    if (!w) return ResetTime{};
    return resetInLocalZone(now, *w);
  }
  if (RE2::PartialMatch(text, unixResetRe(), &timeText)) {
    auto secs = base::ParseInt64(std::string_view(timeText.data(), timeText.size()));
    return secs ? unixReset(*secs, now) : ResetTime{};
  }
  return ResetTime{};
}

ResetTime PlausibleReset(const ResetTime& r, base::Clock::time_point refusedAt) {
  if (r.IsZero()) return r;
  const SysSeconds at = floor<seconds>(refusedAt);
  if (r.At.seconds < at - kResetClockSkew || r.At.seconds > at + kResetHorizon) return ResetTime{};
  return r;
}

std::optional<RateLimitHit> RateLimitFromEvent(const Event& ev, base::Clock::time_point now) {
  auto fromText = [&](std::string message) {
    ResetTime reset = ParseResetTime(message, now);
    return RateLimitHit{std::move(message), std::move(reset)};
  };
  if (ev.Type == "rate_limit_event") {
    if (!ev.RateLimit || ev.RateLimit->Status != "rejected") return std::nullopt;
    const RateLimitInfo& info = *ev.RateLimit;
    RateLimitHit hit;
    hit.Message = info.RateLimitType.empty() ? "usage limit reached"
                                             : info.RateLimitType + " usage limit reached";
    hit.Reset = unixReset(info.ResetsAt, now);
    hit.Type = info.RateLimitType;
    return hit;
  }
  if (ev.Type == "result") {
    if (!IsRateLimitMessage(ev.Result)) return std::nullopt;
    return fromText(ev.Result);
  }
  if (ev.Type != "assistant" || !ev.DecodedMessage) return std::nullopt;
  const auto& blocks = ev.DecodedMessage->Content;
  if (ev.Error == "rate_limit") {
    for (const auto& b : blocks) {
      if (b.Type != "text") continue;
      std::string_view t = base::TrimSpace(b.Text);
      if (!t.empty()) return fromText(std::string(t));
    }
    return fromText("usage limit reached");
  }
  for (const auto& b : blocks) {
    if (b.Type == "text" && strictLimitText(b.Text)) return fromText(b.Text);
  }
  return std::nullopt;
}

}  // namespace quorlane::claude
