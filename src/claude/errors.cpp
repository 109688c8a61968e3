// The driver's typed errors: each a base::Error carrying its record as the
// detail, of the general kind that applies or Other.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/time.hpp"
#include "claude/claude.hpp"

namespace quorlane::claude {
namespace {

// "17:00 EST": the wall clock of the reset in its own zone.
std::string clockText(const ResetTime& reset) {
  // Shifting the UTC instant by the offset gives local wall time as plain seconds: 22:00 UTC with
  // -18000 becomes 17:00.
  auto local = reset.At.seconds + std::chrono::seconds{reset.At.offset_sec};
  // Flooring to the day, rather than truncating toward zero, keeps the remainder non-negative even
  // before the epoch. Seconds are split off here but never printed.
  auto hms = std::chrono::hh_mm_ss{local - std::chrono::floor<std::chrono::days>(local)};
  std::string zone = reset.Zone;
  if (zone.empty()) {
    // As a numeric offset when the zone has no abbreviation.
    int off = std::abs(reset.At.offset_sec);
    // The sign is written separately because `off` is absolute. For -9000, 9000 / 3600 is 2 and
    // 150 % 60 is 30, giving "-0230".
    zone =
        fmt::format("{}{:02}{:02}", reset.At.offset_sec < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return fmt::format("{:02}:{:02} {}", hms.hours().count(), hms.minutes().count(), zone);
}

}  // namespace

base::Error MakeRateLimited(std::string message, const ResetTime& reset, std::string limitType) {
  auto d = std::make_shared<ErrRateLimited>();
  d->ResetAt = reset.At;
  d->ResetZone = reset.Zone;
  d->Message = std::move(message);
  d->LimitType = std::move(limitType);
  // A zero reset means no time is known, so the clause is dropped instead of printing a made-up
  // clock. The text reads `d->Message`, since `message` has already been moved from.
  std::string text = reset.IsZero() ? fmt::format("claude rate limited: {}", d->Message)
                                    : fmt::format("claude rate limited: {} (resets at {})",
                                                  d->Message, clockText(reset));
  return base::MakeError(std::move(text), base::ErrorKind::RateLimited, std::move(d));
}

base::Error MakeIdleLoop(int cycles) {
  auto d = std::make_shared<ErrIdleLoop>();
  d->Cycles = cycles;
  return base::MakeError(fmt::format("claude killed after {} consecutive idle cycles", cycles),
                         base::ErrorKind::Other, std::move(d));
}

base::Error MakeTimeout(std::chrono::nanoseconds duration) {
  auto d = std::make_shared<ErrTimeout>();
  d->Duration = duration;
  return base::MakeError("claude timed out after " + base::FormatDuration(duration),
                         base::ErrorKind::Timeout, std::move(d));
}

base::Error MakeSessionNotFound(std::string sessionID) {
  auto d = std::make_shared<ErrSessionNotFound>();
  d->SessionID = std::move(sessionID);
  // Built from the record, because the parameter was moved into it above.
  std::string text = "claude has no conversation for session id " + d->SessionID;
  return base::MakeError(std::move(text), base::ErrorKind::Other, std::move(d));
}

base::Error MakeToolDenied(std::string message, int denials) {
  auto d = std::make_shared<ErrToolDenied>();
  d->Message = std::move(message);
  d->Denials = denials;
  // The default wording goes into the text only; the record keeps the empty message, so callers
  // can still tell that none was given.
  std::string_view shown = d->Message.empty() ? kDefaultDenialMessage : d->Message;
  // Any count below 2, including 0, takes the singular wording.
  std::string text =
      denials < 2
          ? fmt::format("claude stopped after an auto-denied tool call: {}", shown)
          : fmt::format("claude stopped after {} auto-denied tool calls: {}", denials, shown);
  return base::MakeError(std::move(text), base::ErrorKind::Other, std::move(d));
}

base::Error MakeAgentError(std::string message) {
  auto d = std::make_shared<ErrAgentError>();
  d->Message = std::move(message);
  // The kind is chosen from the message text alone, and must be worked out before `d` is handed
  // over.
  const base::ErrorKind kind =
      IsNotLoggedInMessage(d->Message) ? base::ErrorKind::Unauthenticated : base::ErrorKind::Other;
  std::string text = d->Message;
  return base::MakeError(std::move(text), kind, std::move(d));
}

// Uses `AsMade`, not `As`: a denial that has been wrapped on its way up no longer counts.
bool IsToolDenied(const base::Error& err) {
  return err.AsMade<ErrToolDenied>() != nullptr;
}

// Uses `As`, which looks through wrapping, so callers may add context before this check.
bool IsSessionNotFound(const base::Error& err) {
  return err.As<ErrSessionNotFound>() != nullptr;
}

}  // namespace quorlane::claude
