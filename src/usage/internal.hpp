#pragma once

// Internals of the usage component that its tests reach directly.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "usage/usage.hpp"

namespace quorlane::usage::internal {

// Forgets the process-wide state: discovered service and last refresh.
void ResetStateForTesting();

// Service names beginning with "Claude Code-credentials" in a dump-keychain
// listing, without the plain name, each once, in byte order.
std::vector<std::string> ExtractServiceNames(std::string_view dump);
// The first "acct" attribute of a find-generic-password listing; "" if none.
std::string AccountAttr(std::string_view attributes);

base::Result<TokenBundle> ParseBundle(std::string_view raw);
// The stored document with accessToken, expiresAt and (when newRefresh is not
// empty) refreshToken of claudeAiOauth set: compact, the members of both
// levels in byte order of their keys, every other member as written. Errors
// for a document that is no JSON object or has no claudeAiOauth object.
base::Result<std::string> BuildUpdatedJSON(std::string_view originalJSON,
                                           const std::string& newAccess,
                                           const std::string& newRefresh, int64_t newExpiresAt);
base::Status PersistBundle(const TokenBundle& bundle, const std::string& newJSON);

// The usage endpoint's answer as a reading captured at capturedAt.
base::Result<Snapshot> ParseAPIResponse(std::string_view body, base::Clock::time_point capturedAt);
Window ParseWindow(double utilization, std::string_view resetsAt);
base::Time ParseFlexTime(std::string_view text);
// The delay a "Retry-After" value asks for, seen at now; 0 when empty,
// unparsable or past.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, base::Clock::time_point now);

}  // namespace quorlane::usage::internal
