#pragma once

// The steps of a checkout, for the component's own tests.

#include <string>
#include <vector>

#include "checkout/checkout.hpp"

namespace quorlane::checkout::internal {

// Records with a repository and a branch: first, for each repository in the
// order it first appears, its record with the highest id (the first of equal
// ids); then every other one in the order given.
std::vector<domain::TaskPR> newestPerRepo(const std::vector<domain::TaskPR>& prs);

// Whether folder is a clone (it has a .git of its own) whose origin's
// owner/name, lower-cased, is wantedSlug.
bool isRepoFor(const base::CancelToken& cancel, const std::string& folder,
               const std::string& wantedSlug);

struct Switched {
  std::string status;  // kStatusAlready or kStatusCheckedOut
  std::string detail;
};

// Puts clone on branch, which must have passed git::CheckBranchName: nothing
// when it is there already; otherwise, when the clone is clean, fetches the
// branch and switches to the local branch of that name as it is, or creates
// one tracking origin/<branch>. Errors: "uncommitted changes in %s; not
// switching", "fetch %s: %v (%s)", "checkout -b %s: %v (%s)", "checkout %s:
// %v (%s)", the last part git's output.
base::Result<Switched> checkoutBranch(const base::CancelToken& cancel, const std::string& clone,
                                      const std::string& branch);

// Whether clone has refs/heads/<branch>.
bool localBranchExists(const base::CancelToken& cancel, const std::string& clone,
                       const std::string& branch);

}  // namespace quorlane::checkout::internal
