#pragma once

// The recovery's pieces that tests reach directly.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace quorlane::log {
class Logger;
}

namespace quorlane::recovery::internal {

// The bound on finding or opening one pull request.
inline constexpr std::chrono::seconds kPRDeadline{60};

// The branch's pull-request URL from gh in folder, or a new draft one against
// base titled title; empty when there is none and none could be opened (a
// WARN says why) or gh's answer is no https URL. Both gh calls share one
// deadline, limit from the call's start, on top of cancel.
std::string findOrCreatePR(const base::CancelToken& cancel, const std::string& folder,
                           const std::string& branch, const std::string& base,
                           const std::string& title, const std::shared_ptr<log::Logger>& logger,
                           std::chrono::nanoseconds limit = kPRDeadline);

// The names of root's entries that are folders, in name order; empty for a
// root that does not exist. Any other listing failure is returned.
base::Result<std::vector<std::string>> readDirs(const std::string& root);

}  // namespace quorlane::recovery::internal
