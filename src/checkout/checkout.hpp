#pragma once

// Switches the developer's own clones to a task's branches, so that the
// result of a run can be tried where they work every day. A clone is found
// below the base code folder by the owner/name of its origin remote; one with
// uncommitted changes is never touched. A clone holds one branch at a time,
// so of several branches of one repository only the newest is checked out.

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/domain.hpp"

namespace quorlane::checkout {

inline constexpr std::string_view kStatusAlready = "already";         // was on the branch
inline constexpr std::string_view kStatusCheckedOut = "checked_out";  // is on it now
inline constexpr std::string_view kStatusSkipped = "skipped";         // another branch won
inline constexpr std::string_view kStatusError = "error";

// One pull-request record handled; Path is empty when no clone was found or
// the record was skipped.
struct Result {
  std::string Repo;  // owner/name as recorded
  std::string Branch;
  std::string Path;
  std::string Status;
  std::string Detail;
};

// {repo, branch, path, status, detail}.
base::json::Value ToJson(const Result& r);

// Checks the records' branches out into the clones below base, newest record
// of each repository first; a later branch of a repository is tried only when
// the earlier ones failed, and the rest come back "skipped". Records without
// a repository or a branch give no result. Never fails as a whole: each
// record's failure is its result's Detail, with status "error". A branch that
// git::CheckBranchName refuses runs no git command at all.
std::vector<Result> Task(const base::CancelToken& cancel, const std::string& base,
                         const std::vector<domain::TaskPR>& prs);

// The folder below base that is a clone of ownerName (matched without regard
// to case): base/<name> when it is one, else the first folder of base, in
// name order and without following symbolic links, that is. Errors:
// "base_code_dir is not configured" for an empty base, "read %s: %v" when
// base cannot be listed, "no clone of %s under %s" (kind NotFound).
base::Result<std::string> LocalClone(const base::CancelToken& cancel, const std::string& base,
                                     const std::string& ownerName);

}  // namespace quorlane::checkout
