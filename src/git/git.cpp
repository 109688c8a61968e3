#include "git/git.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "git/internal.hpp"

extern char** environ;

namespace quorlane::git {
namespace {

using internal::cancelCause;
using internal::Git;
using std::chrono::milliseconds;

const RE2& originSlugRe() {
  static const RE2 re(R"([:/]([^/:]+/[^/]+?)(?:\.git)?$)");
  return re;
}

const RE2& slugRe() {
  static const RE2 re("[^a-z0-9]+");
  return re;
}

constexpr std::string_view kPRNotFoundPatterns[] = {"could not resolve to a pullrequest",
                                                    "no pull requests found"};

constexpr size_t kSlugMax = 50;
// How much of git's own words an error carries.
constexpr size_t kReasonMax = 400;

// "https://user:token@host/x" as "https://[redacted]@host/x".
const RE2& urlCredentialsRe() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s]+@)");
  return re;
}

bool isGh(std::string_view program) {
  return std::filesystem::path(program).filename() == "gh";
}

bool isGit(std::string_view program) {
  return std::filesystem::path(program).filename() == "git";
}

// The hang guard, shortened to what is left of the caller's deadline: the
// deadline alone requests no stop, so the child must not outlive it.
milliseconds childTimeout(const base::CancelToken& cancel, std::string_view program) {
  milliseconds limit = isGh(program) ? milliseconds(kGhTimeout) : milliseconds(kGitTimeout);
  if (auto deadline = cancel.Deadline()) {
    auto left = std::chrono::ceil<milliseconds>(*deadline - std::chrono::steady_clock::now());
    limit = std::min(limit, std::max(left, milliseconds{1}));
  }
  return limit;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimDashes(const std::string& s) {
  const size_t first = s.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of('-') - first + 1);
}

bool isPRNotFoundOutput(std::string_view output) {
  const std::string l = lower(output);
  return std::any_of(std::begin(kPRNotFoundPatterns), std::end(kPRNotFoundPatterns),
                     [&](std::string_view p) { return l.find(p) != std::string::npos; });
}

base::Error invalidBranch(std::string_view name) {
  return base::MakeError("invalid branch name " + base::QuoteText(name),
                         base::ErrorKind::Validation);
}

// A base without "/" prefers the remote's view: a local branch of that name
// may have moved since the worktree left it.
base::Result<std::string> diffBaseRef(const base::CancelToken& cancel, const std::string& worktree,
                                      std::string base) {
  if (base.empty()) {
    auto def = DefaultBranch(cancel, worktree);
    if (!def) return base::Wrap("resolve default branch for " + worktree, def.error());
    base = *def;
  }
  TRY(CheckBranchName(cancel, base));
  if (base.find('/') != std::string::npos) return base;
  for (std::string candidate : {"origin/" + base, base}) {
    auto out =
        Git(cancel, worktree,
            {"rev-parse", "--verify", "--quiet", "--end-of-options", candidate + "^{commit}"});
    if (out.ok()) return candidate;
    if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
  }
  return base::Fail(fmt::format("no such base ref {} in {}", base::QuoteText(base), worktree),
                    base::ErrorKind::NotFound);
}

DiffStat parseNumstat(std::string_view text) {
  DiffStat stat;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> fields;
    std::string_view line = text.substr(start, end - start);
    size_t i = 0;
    while (i < line.size() && fields.size() < 3) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() >= 3) {
      ++stat.FilesChanged;
      // A binary file shows "-" for both counts: a file without lines.
      if (auto n = base::ParseInt64(fields[0])) stat.Added += *n;
      if (auto n = base::ParseInt64(fields[1])) stat.Removed += *n;
    }
    start = end + 1;
  }
  return stat;
}

// Reads gh's {"state","isDraft"}; a field of the wrong type is junk, a
// missing or null one stays empty.
base::Result<PRStatus> decodePRStatus(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  PRStatus status;
  if (doc->is_null()) return status;
  if (!doc->is_object()) return base::Fail("not an object");
  if (auto it = doc->find("state"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("state is not text");
    status.State = it->get<std::string>();
  }
  if (auto it = doc->find("isDraft"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("isDraft is not a bool");
    status.IsDraft = it->get<bool>();
  }
  return status;
}

}  // namespace

namespace internal {

std::string GitReason(std::string_view stderrText) {
  std::vector<std::string> lines;
  base::ForEachLine(stderrText, [&](std::string_view line) {
    line = base::TrimSpace(line);
    // Advice says what to try, not what went wrong.
    if (!line.empty() && !line.starts_with("hint:")) lines.emplace_back(line);
  });
  // git dies with one "fatal:" line, often after the "error:" that caused
  // it ("error: gpg failed to sign the data" / "fatal: failed to write
  // commit object"); the lines after the first fatal one are boilerplate.
  std::string reason;
  std::string lastError;
  // A refused push names the ref and why ("! [rejected] b -> b (fetch
  // first)") before its closing error.
  std::string refused;
  for (const std::string& line : lines) {
    if (line.starts_with("fatal:")) {
      reason = lastError.empty() ? line : lastError + "; " + line;
      break;
    }
    if (line.starts_with("error:")) lastError = line;
    if (line.starts_with("! [")) {
      // git pads the columns of its ref table.
      refused.clear();
      for (char c : line)
        if (c != ' ' || refused.empty() || refused.back() != ' ') refused += c;
    }
  }
  if (reason.empty())
    reason = refused.empty() || lastError.empty() ? lastError : refused + "; " + lastError;
  if (reason.empty()) {
    // A message of git's own wording without a prefix (a sparse checkout's
    // refusal), wrapped over several lines.
    for (const std::string& line : lines) reason += (reason.empty() ? "" : " ") + line;
  }
  RE2::GlobalReplace(&reason, urlCredentialsRe(), "\\1[redacted]@");
  if (reason.size() > kReasonMax) reason = ValidUTF8(reason.substr(0, kReasonMax)) + "...";
  return ValidUTF8(reason);
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = base::DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string KeptStamp() {
  std::string stamp = base::FormatStamp(base::SystemClock().Now());  // 2026-12-16T02:46:50Z
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  return stamp;
}

}  // namespace internal

base::Error MakePRNotFound() {
  return base::MakeError(std::string(kErrPRNotFound), base::ErrorKind::Other,
                         std::make_shared<ErrPRNotFound>());
}

bool IsPRNotFound(const base::Error& err) {
  return err.As<ErrPRNotFound>() != nullptr;
}

base::Error MakeUnbackedWork() {
  return base::MakeError(std::string(kErrUnbackedWork), base::ErrorKind::Other,
                         std::make_shared<ErrUnbackedWork>());
}

bool IsUnbackedWork(const base::Error& err) {
  return err.As<ErrUnbackedWork>() != nullptr;
}

Output Run(const base::CancelToken& cancel, const std::string& dir, const std::string& program,
           const std::vector<std::string>& args) {
  Output out;
  if (cancel.Cancelled()) {
    out.status = base::Fail(cancelCause(cancel));
    return out;
  }
  base::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.merge_stderr = true;
  // git's failures carry its reason, read from its standard error alone.
  cmd.tee_stderr = isGit(program);
  cmd.timeout = childTimeout(cancel, program);
  auto res = base::RunProcess(cmd, cancel.StopToken());
  if (!res) {
    out.status = base::Fail(res.error());
    return out;
  }
  out.text = internal::ValidUTF8(base::TrimSpace(res->stdout_data));
  if (res->Success()) return out;
  // A child ended by the deadline or a stop reports the caller's cause.
  if (cancel.Cancelled()) {
    out.status = base::Fail(cancelCause(cancel));
    return out;
  }
  out.status = res->Check();
  if (!cmd.tee_stderr) return out;
  if (std::string reason = internal::GitReason(res->stderr_data); !reason.empty()) {
    base::Error err = out.status.error();
    err.message += ": " + reason;
    out.status = base::Fail(std::move(err));
  }
  return out;
}

void ScrubEnv() {
  // Which repository git works on (what `git rev-parse --local-env-vars`
  // lists, and discovery), how it is configured, and how it reaches remotes.
  static constexpr const char* kVars[] = {"GIT_SSH_COMMAND",
                                          "GIT_SSH",
                                          "GIT_DIR",
                                          "GIT_WORK_TREE",
                                          "GIT_IMPLICIT_WORK_TREE",
                                          "GIT_COMMON_DIR",
                                          "GIT_INDEX_FILE",
                                          "GIT_OBJECT_DIRECTORY",
                                          "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                          "GIT_GRAFT_FILE",
                                          "GIT_SHALLOW_FILE",
                                          "GIT_NO_REPLACE_OBJECTS",
                                          "GIT_REPLACE_REF_BASE",
                                          "GIT_PREFIX",
                                          "GIT_INTERNAL_SUPER_PREFIX",
                                          "GIT_NAMESPACE",
                                          "GIT_CEILING_DIRECTORIES",
                                          "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                          "GIT_CONFIG",
                                          "GIT_CONFIG_GLOBAL",
                                          "GIT_CONFIG_SYSTEM",
                                          "GIT_CONFIG_NOSYSTEM",
                                          "GIT_CONFIG_PARAMETERS",
                                          "GIT_CONFIG_COUNT"};
  for (const char* v : kVars) ::unsetenv(v);
  // GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, whatever n; names first,
  // as unsetenv moves the entries.
  std::vector<std::string> numbered;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("GIT_CONFIG_KEY_") && !entry.starts_with("GIT_CONFIG_VALUE_")) continue;
    numbered.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& v : numbered) ::unsetenv(v.c_str());
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
}

// Names reach git and gh as arguments: one that starts with "-" would be read
// as an option, and `git push -u origin --receive-pack=<cmd>` runs <cmd>
// against a local remote. git's own check runs in our working folder; inside
// a repository it expands "@{-1}", so an answer that differs is refused too.
base::Status CheckBranchName(const base::CancelToken& cancel, std::string_view name) {
  if (name.empty() || name.front() == '-' || name.find('\0') != std::string_view::npos)
    return base::Fail(invalidBranch(name));
  auto out = Git(cancel, "", {"check-ref-format", "--branch", std::string(name)});
  if (!out.ok()) {
    if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
    if (out.status.error().As<base::StartFailure>()) return out.status;
    return base::Fail(invalidBranch(name));
  }
  if (out.text != name) return base::Fail(invalidBranch(name));
  return {};
}

base::Result<std::string> DefaultBranch(const base::CancelToken& cancel, const std::string& repo) {
  auto head = Git(cancel, repo, {"rev-parse", "--abbrev-ref", "origin/HEAD"});
  if (head.ok()) {
    // origin/release/2 names release/2.
    if (auto slash = head.text.find('/'); slash != std::string::npos)
      return head.text.substr(slash + 1);
  }
  auto show = Git(cancel, repo, {"remote", "show", "origin"});
  if (!show.ok()) return base::Wrap("detect default branch", show.status.error());
  constexpr std::string_view kPrefix = "HEAD branch:";
  size_t start = 0;
  while (start < show.text.size()) {
    size_t end = show.text.find('\n', start);
    if (end == std::string::npos) end = show.text.size();
    std::string_view line = base::TrimSpace(std::string_view(show.text).substr(start, end - start));
    if (line.starts_with(kPrefix)) return std::string(base::TrimSpace(line.substr(kPrefix.size())));
    start = end + 1;
  }
  return base::Fail("could not detect default branch for " + repo);
}

namespace {

base::Result<std::string> commonDir(const base::CancelToken& cancel, const std::string& dir) {
  auto out = Git(cancel, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out.ok()) return base::Fail(out.status.error());
  std::error_code ec;
  auto real = std::filesystem::canonical(out.text, ec);
  if (ec) return base::Fail(fmt::format("{}: {}", out.text, ec.message()));
  return real.string();
}

}  // namespace

base::Result<std::string> CommonDir(const base::CancelToken& cancel, const std::string& dir) {
  auto common = commonDir(cancel, dir);
  if (!common) return base::Wrap("resolve repository of " + dir, common.error());
  return *common;
}

base::Result<std::string> OwningRepo(const base::CancelToken& cancel, const std::string& worktree) {
  auto common = commonDir(cancel, worktree);
  if (!common) return base::Wrap("resolve owning repo for " + worktree, common.error());
  // The usual layout: the common dir is the ".git" folder of the main
  // checkout. Elsewhere git itself does not know a checkout for it.
  const std::filesystem::path parent = std::filesystem::path(*common).parent_path();
  std::error_code ec;
  if (std::filesystem::equivalent(parent / ".git", *common, ec) && !ec) return parent.string();
  return *common;
}

std::string CurrentBranch(const base::CancelToken& cancel, const std::string& worktree) {
  auto out = Git(cancel, worktree, {"symbolic-ref", "--short", "HEAD"});
  return out.ok() ? out.text : std::string();
}

bool BranchExistsAtOrigin(const base::CancelToken& cancel, const std::string& repo,
                          const std::string& branch) {
  if (!CheckBranchName(cancel, branch)) return false;
  auto out = Git(cancel, repo, {"ls-remote", "--heads", "origin", "--", branch});
  return out.ok() && !out.text.empty();
}

base::Status Fetch(const base::CancelToken& cancel, const std::string& repo) {
  return Git(cancel, repo, {"fetch", "origin"}).status;
}

base::Status PushBranch(const base::CancelToken& cancel, const std::string& worktree,
                        const std::string& branch) {
  TRY(CheckBranchName(cancel, branch));
  return Git(cancel, worktree, {"push", "-u", "origin", "--", branch}).status;
}

std::string OriginSlug(const base::CancelToken& cancel, const std::string& folder) {
  auto out = Git(cancel, folder, {"remote", "get-url", "origin"});
  if (!out.ok()) return {};
  std::string slug;
  if (!RE2::PartialMatch(out.text, originSlugRe(), &slug)) return {};
  return slug;
}

std::string Slug(std::string_view title) {
  std::string s = lower(title);
  RE2::GlobalReplace(&s, slugRe(), "-");
  s = trimDashes(s);
  // The cut may end in a "-" of its own.
  if (s.size() > kSlugMax) s = trimDashes(s.substr(0, kSlugMax));
  return s;
}

std::string PRURLForBranch(const base::CancelToken& cancel, const std::string& folder,
                           const std::string& branch) {
  if (!CheckBranchName(cancel, branch)) return {};
  auto out = Run(cancel, folder, "gh", {"pr", "view", branch, "--json", "url", "-q", ".url"});
  return out.text.starts_with("https://") ? out.text : std::string();
}

base::Result<PRStatus> ProbePR(const base::CancelToken& cancel, const std::string& url) {
  if (!url.starts_with("http"))
    return base::Fail("not a PR url: " + base::QuoteText(url), base::ErrorKind::Validation);
  auto out = Run(cancel, "", "gh", {"pr", "view", url, "--json", "state,isDraft"});
  if (!out.ok()) {
    base::Error cause = isPRNotFoundOutput(out.text) ? MakePRNotFound() : out.status.error();
    cause.message = fmt::format("gh pr view {}: {} ({})", url, cause.message, out.text);
    cause.wrapped = true;
    return base::Fail(std::move(cause));
  }
  auto status = decodePRStatus(out.text);
  if (!status)
    return base::Fail(
        fmt::format("gh pr view {}: unexpected output {}", url, base::QuoteText(out.text)));
  if (status->State.empty())
    return base::Fail(fmt::format("gh pr view {}: no state in {}", url, base::QuoteText(out.text)));
  return *status;
}

base::Result<DiffStat> BranchDiffStat(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& base) {
  const std::string ref = TRY(diffBaseRef(cancel, worktree, base));
  auto out = Git(cancel, worktree, {"diff", "--numstat", ref + "...HEAD", "--"});
  if (!out.ok())
    return base::Wrap(fmt::format("diff {}...HEAD in {}", ref, worktree), out.status.error());
  return parseNumstat(out.text);
}

}  // namespace quorlane::git
