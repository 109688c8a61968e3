/*
 * Builds suspension and user-cancel errors with a typed payload, which the two readers look for in
 * a token's cause instead of parsing the message.
 */
#include <memory>

#include "runner/runner.hpp"

namespace quorlane::runner {

base::Error MakeSuspended(base::Time resetAt) {
  std::string msg = "suspended until the next session";
  if (!resetAt.IsZero()) msg += " at " + base::FormatStamp(resetAt.seconds);
  return base::MakeError(std::move(msg), base::ErrorKind::Suspended,
                         std::make_shared<Suspended>(resetAt));
}

base::Error MakeCancelledByUser() {
  return base::MakeError("cancelled by user", base::ErrorKind::Cancelled,
                         std::make_shared<CancelledByUser>());
}

// A zero reset time still comes back as a value, so test for nullopt, not for zero, to tell
// whether the run was suspended.
std::optional<base::Time> SuspendCause(const base::CancelToken& cancel) {
  auto cause = cancel.Cause();
  if (!cause) return std::nullopt;
  if (const auto* s = cause->As<Suspended>()) return s->ResetAt;
  return std::nullopt;
}

bool CancelledCause(const base::CancelToken& cancel) {
  auto cause = cancel.Cause();
  return cause && cause->As<CancelledByUser>() != nullptr;
}

}  // namespace quorlane::runner
