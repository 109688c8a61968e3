/*
 * Switches local clones to the branches recorded for a task's pull requests. Task orders the
 * records with newestPerRepo and takes them one by one: the branch name is checked first,
 * LocalClone then looks for the folder whose origin matches, and checkoutBranch runs git in it. A
 * map local to Task remembers which repositories have been switched and turns their later records
 * into skips. Failures come back as base::Result values, which Task writes into that record's
 * result before it goes on.
 */
#include "checkout/checkout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "checkout/internal.hpp"
#include "git/git.hpp"

namespace quorlane::checkout {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and char may be signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// git's failure with what it said: "<context>: <cause> (<output>)".
base::Error gitFailure(std::string_view context, const git::Output& out) {
  base::Error e = out.status.error();
  e.message = fmt::format("{}: {} ({})", context, e.message, out.text);
  e.wrapped = true;
  return e;
}

// owner/name gives name: the folder a plain clone would have below base.
std::string lastPart(const std::string& ownerName) {
  const size_t slash = ownerName.rfind('/');
  return slash == std::string::npos ? ownerName : ownerName.substr(slash + 1);
}

}  // namespace

namespace internal {

// The first pass finds the highest ID of each repository, the second puts those winners first and
// the other kept records after them. For a4, b5, a9, a7 the winners are indexes 2 and 1, then 0
// and 3 follow: a9, b5, a4, a7.
std::vector<domain::TaskPR> newestPerRepo(const std::vector<domain::TaskPR>& prs) {
  std::vector<size_t> kept;              // indexes into prs, in the order given
  std::vector<std::string> repos;        // in order of first appearance
  std::map<std::string, size_t> newest;  // repository -> index of its newest record
  for (size_t i = 0; i < prs.size(); ++i) {
    const auto& pr = prs[i];
    if (pr.Repo.empty() || pr.Branch.empty()) continue;
    kept.push_back(i);
    // An existing entry is left alone, so inserted marks a repository's first appearance. The
    // strict > below lets the first of two equal IDs win.
    auto [it, inserted] = newest.try_emplace(pr.Repo, i);
    if (inserted)
      repos.push_back(pr.Repo);
    else if (pr.ID > prs[it->second].ID)
      it->second = i;
  }
  std::vector<domain::TaskPR> out;
  out.reserve(kept.size());
  // Marked by index, not by ID: records may share an ID and must still come out once each.
  std::vector<bool> taken(prs.size(), false);
  for (const auto& repo : repos) {
    const size_t i = newest[repo];
    taken[i] = true;
    out.push_back(prs[i]);
  }
  for (size_t i : kept) {
    if (!taken[i]) out.push_back(prs[i]);
  }
  return out;
}

// wantedSlug must already be lower case, as only the folder's slug is folded here. File system
// errors count as no match.
bool isRepoFor(const base::CancelToken& cancel, const std::string& folder,
               const std::string& wantedSlug) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  // Without a .git of its own, git would answer for a repository around the
  // folder, and the checkout would switch that one.
  if (!fs::exists(fs::path(folder) / ".git", ec)) return false;
  const std::string slug = git::OriginSlug(cancel, folder);
  return !slug.empty() && lower(slug) == wantedSlug;
}

bool localBranchExists(const base::CancelToken& cancel, const std::string& clone,
                       const std::string& branch) {
  // The full refs/heads/ path keeps a tag or a remote branch of the same name from counting. A
  // failure of the command for another reason also reads as "no such branch".
  return git::Run(cancel, clone, "git",
                  {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + branch})
      .ok();
}

base::Result<Switched> checkoutBranch(const base::CancelToken& cancel, const std::string& clone,
                                      const std::string& branch) {
  // Compared before the check for changes, so a dirty clone already on the branch still succeeds,
  // without a fetch.
  if (git::CurrentBranch(cancel, clone) == branch)
    return Switched{std::string(kStatusAlready), "already on " + branch};
  // Before the fetch: a dirty clone is never touched.
  if (git::HasUncommittedChanges(cancel, clone))
    return base::Fail(fmt::format("uncommitted changes in {}; not switching", clone),
                      base::ErrorKind::Conflict);
  auto fetch = git::Run(cancel, clone, "git", {"fetch", "origin", "--", branch});
  if (!fetch.ok()) return base::Fail(gitFailure("fetch " + branch, fetch));
  if (!localBranchExists(cancel, clone, branch)) {
    // The closing "--" here and in the switch below keeps git from taking the branch for a file
    // name.
    auto create = git::Run(cancel, clone, "git",
                           {"checkout", "-b", branch, "--track", "origin/" + branch, "--"});
    if (!create.ok()) return base::Fail(gitFailure("checkout -b " + branch, create));
    return Switched{std::string(kStatusCheckedOut),
                    "created " + branch + " tracking origin/" + branch};
  }
  // The local branch is switched to as it is: it may hold the developer's
  // own commits, so it is not moved to what was fetched.
  auto sw = git::Run(cancel, clone, "git", {"checkout", branch, "--"});
  if (!sw.ok()) return base::Fail(gitFailure("checkout " + branch, sw));
  return Switched{std::string(kStatusCheckedOut), "switched to existing local " + branch};
}

}  // namespace internal

base::json::Value ToJson(const Result& r) {
  base::json::Value o = base::json::Value::object();
  o["repo"] = r.Repo;
  o["branch"] = r.Branch;
  o["path"] = r.Path;
  o["status"] = r.Status;
  o["detail"] = r.Detail;
  return o;
}

base::Result<std::string> LocalClone(const base::CancelToken& cancel, const std::string& base,
                                     const std::string& ownerName) {
  // An empty base would turn "acme/tool" into the relative path "tool", looked up in the working
  // directory.
  if (base.empty()) return base::Fail("base_code_dir is not configured");
  const std::string wanted = lower(ownerName);
  const std::string first = lastPart(ownerName);
  const std::string firstPath = (fs::path(base) / first).string();
  if (internal::isRepoFor(cancel, firstPath, wanted)) return firstPath;

  std::vector<fs::path> dirs;
  std::error_code ec;
  // A failed open ends the loop before its first round, a failed increment at the next test; both
  // are reported after it.
  fs::directory_iterator it(base, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec: an entry whose type cannot be read is passed over without ending the
    // listing.
    std::error_code typeEc;
    // symlink_status: a link to a folder is not followed.
    if (it->symlink_status(typeEc).type() != fs::file_type::directory) continue;
    if (it->path().filename() == first) continue;
    dirs.push_back(it->path());
  }
  if (ec) return base::Fail(fmt::format("read {}: {}", base, ec.message()));
  // Directory order is unspecified; sorting settles which of several clones of one repository is
  // taken.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    if (cancel.Cancelled()) break;
    if (internal::isRepoFor(cancel, dir.string(), wanted)) return dir.string();
  }
  // A scan cut short proves nothing about the clone, so the cause of the cancellation is returned
  // before NotFound is considered.
  if (cancel.Cancelled()) {
    if (auto cause = cancel.Cause()) return base::Fail(*cause);
  }
  return base::Fail(fmt::format("no clone of {} under {}", ownerName, base),
                    base::ErrorKind::NotFound);
}

std::vector<Result> Task(const base::CancelToken& cancel, const std::string& base,
                         const std::vector<domain::TaskPR>& prs) {
  std::vector<Result> results;
  // "ACME/Tool" and "acme/tool" are separate keys, even where both lead to the same clone.
  std::map<std::string, std::string> onBranch;  // repository as recorded -> branch checked out
  for (const auto& pr : internal::newestPerRepo(prs)) {
    Result r{.Repo = pr.Repo, .Branch = pr.Branch};
    // Path is left as it is: a failure in checkoutBranch still names the clone, an earlier one
    // leaves it empty.
    auto fail = [&](const base::Error& e) {
      r.Status = kStatusError;
      r.Detail = e.message;
    };
    if (auto it = onBranch.find(pr.Repo); it != onBranch.end()) {
      r.Status = kStatusSkipped;
      r.Detail = fmt::format("{} is already on {}; a clone holds one branch at a time", pr.Repo,
                             it->second);
    } else if (auto ok = git::CheckBranchName(cancel, pr.Branch); !ok) {
      // The name comes from agent output; nothing may run with it.
      fail(ok.error());
    } else if (auto clone = LocalClone(cancel, base, pr.Repo); !clone) {
      fail(clone.error());
    } else {
      r.Path = *clone;
      if (auto sw = internal::checkoutBranch(cancel, *clone, pr.Branch); !sw) {
        fail(sw.error());
      } else {
        // Set only on success, "already" included, so after a failure the repository's next record
        // gets its try.
        onBranch[pr.Repo] = pr.Branch;
        r.Status = sw->status;
        r.Detail = sw->detail;
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace quorlane::checkout
