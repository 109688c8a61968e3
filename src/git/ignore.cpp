// Ignore rules a run wrote itself. An agent that adds "*" to a .gitignore,
// or a line to info/exclude, hides its own new files from every status and
// checkpoint, and they would go with the worktree. What the rules of the
// run's start did not ignore is work; what they ignored goes, as always.

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "git/git.hpp"
#include "git/internal.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;
using internal::Git;

// Beside the worktree's own administration, so it goes with the worktree.
constexpr std::string_view kBaselineDir = "quorlane-ignore-base";
using internal::kPathsPerCall;

// The rules a worktree started with: the repository's info/exclude and
// every .gitignore file in the worktree, path -> content.
struct Baseline {
  std::string exclude;
  std::map<std::string, std::string> files;
};

std::optional<std::string> gitPath(const base::CancelToken& cancel, const std::string& dir,
                                   std::string_view which) {
  auto out = Git(cancel, dir, {"rev-parse", "--path-format=absolute", std::string(which)});
  if (!out.ok() || out.text.empty()) return std::nullopt;
  return out.text;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeFile(const fs::path& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out);
}

// The repository's info/exclude as it is now; empty when it has none.
std::string currentExclude(const base::CancelToken& cancel, const std::string& dir) {
  auto common = gitPath(cancel, dir, "--git-common-dir");
  if (!common) return {};
  return readFile(fs::path(*common) / "info" / "exclude").value_or("");
}

std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Every .gitignore in the worktree now, tracked or not, ignored or not.
std::optional<std::map<std::string, std::string>> currentRuleFiles(const base::CancelToken& cancel,
                                                                   const std::string& dir) {
  auto listed = Git(
      cancel, dir,
      {"ls-files", "-z", "--cached", "--others", "--full-name", "--", ":(top,glob)**/.gitignore"});
  if (!listed.ok()) return std::nullopt;
  std::map<std::string, std::string> files;
  for (std::string& p : splitNul(listed.text)) {
    if (auto content = readFile(fs::path(dir) / p)) files[std::move(p)] = std::move(*content);
  }
  return files;
}

fs::path baselineDir(const base::CancelToken& cancel, const std::string& dir) {
  auto own = gitPath(cancel, dir, "--git-dir");
  return own ? fs::path(*own) / kBaselineDir : fs::path();
}

std::optional<Baseline> readBaseline(const base::CancelToken& cancel, const std::string& dir) {
  const fs::path base = baselineDir(cancel, dir);
  std::error_code ec;
  if (base.empty() || !fs::exists(base / "done", ec)) return std::nullopt;
  Baseline b;
  b.exclude = readFile(base / "exclude").value_or("");
  const fs::path rules = base / "rules";
  for (fs::recursive_directory_iterator it(rules, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (auto content = readFile(it->path()))
      b.files[it->path().lexically_relative(rules).generic_string()] = std::move(*content);
  }
  return b;
}

// A scratch repository holding only the baseline's rules, to ask git which
// paths they ignore.
class BaselineRules {
 public:
  ~BaselineRules() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool Make(const base::CancelToken& cancel, const std::string& worktree, const Baseline& base) {
    std::string tmpl = base::JoinPath(base::TempFolder(), "quorlane-ignore-XXXXXX");
    if (!::mkdtemp(tmpl.data())) return false;
    dir_ = tmpl;
    if (!Git(cancel, dir_, {"init", "--quiet", "--template=", "."}).ok()) return false;
    if (!writeFile(fs::path(dir_) / ".git" / "info" / "exclude", base.exclude)) return false;
    for (const auto& [path, content] : base.files)
      if (!writeFile(fs::path(dir_) / path, content)) return false;
    // The user's own excludes file applies to both, wherever it is set.
    auto excludes = Git(cancel, worktree, {"config", "--path", "--get", "core.excludesFile"});
    if (excludes.ok() && !excludes.text.empty()) excludesFile_ = excludes.text;
    return true;
  }

  // Which of paths these rules ignore; none when git cannot tell.
  std::optional<std::set<std::string>> Ignored(const base::CancelToken& cancel,
                                               const std::vector<std::string>& paths) const {
    std::set<std::string> ignored;
    for (size_t at = 0; at < paths.size(); at += kPathsPerCall) {
      // One path a line, unquoted (-z needs --stdin, which Run does not give).
      std::vector<std::string> args = {"-c", "core.quotePath=false"};
      if (!excludesFile_.empty()) {
        args.push_back("-c");
        args.push_back("core.excludesFile=" + excludesFile_);
      }
      for (std::string_view a : {"check-ignore", "--no-index", "--"}) args.emplace_back(a);
      const size_t end = std::min(paths.size(), at + kPathsPerCall);
      args.insert(args.end(), paths.begin() + at, paths.begin() + end);
      auto out = Git(cancel, dir_, args);
      // Exit status 1: none of them is ignored.
      if (!out.ok() && !out.text.empty()) return std::nullopt;
      base::ForEachLine(out.text, [&](std::string_view p) { ignored.emplace(p); });
    }
    return ignored;
  }

 private:
  std::string dir_;
  std::string excludesFile_;
};

// The untracked files (and, with --directory, folders) that the rules in
// force ignore, relative to the top; none when git cannot tell.
std::optional<std::vector<std::string>> ignoredNow(const base::CancelToken& cancel,
                                                   const std::string& dir,
                                                   std::vector<std::string> args) {
  std::vector<std::string> all = {"ls-files",           "-z",         "--others", "--ignored",
                                  "--exclude-standard", "--full-name"};
  all.insert(all.end(), args.begin(), args.end());
  auto listed = Git(cancel, dir, all);
  if (!listed.ok()) return std::nullopt;
  return splitNul(listed.text);
}

// A name git would quote in check-ignore's answer (a line feed, a tab, a
// quote in it) cannot be told from it: it stays as the rules leave it, out
// of the commit.
bool gitWouldQuote(std::string_view path) {
  return path.find_first_of("\n\t\"\\") != std::string_view::npos;
}

}  // namespace

void RecordIgnoreBaseline(const base::CancelToken& cancel, const std::string& worktree,
                          const std::vector<std::string>& ours) {
  const fs::path base = baselineDir(cancel, worktree);
  if (base.empty()) return;
  std::error_code ec;
  if (!fs::exists(base / "done", ec)) {
    auto files = currentRuleFiles(cancel, worktree);
    if (!files) return;
    fs::remove_all(base, ec);
    if (!writeFile(base / "exclude", currentExclude(cancel, worktree))) return;
    for (const auto& [path, content] : *files)
      if (!writeFile(base / "rules" / path, content)) return;
    // Written last: a baseline cut short is none.
    if (!writeFile(base / "done", "")) return;
  }
  for (const std::string& path : ours) {
    if (auto content = readFile(fs::path(worktree) / path))
      (void)writeFile(base / "rules" / path, *content);
    else
      fs::remove(base / "rules" / path, ec);
  }
}

namespace internal {

std::vector<std::string> NewlyHidden(const base::CancelToken& cancel, const std::string& dir) {
  auto base = readBaseline(cancel, dir);
  if (!base) return {};
  auto now = currentRuleFiles(cancel, dir);
  if (!now || (*now == base->files && currentExclude(cancel, dir) == base->exclude)) return {};
  // A folder ignored whole is one entry ("node_modules/"): the baseline's
  // rules usually ignore it too, so its files are never listed one by one.
  auto listed = ignoredNow(cancel, dir, {"--directory", "--", ":(top)"});
  if (!listed || listed->empty()) return {};
  BaselineRules rules;
  if (!rules.Make(cancel, dir, *base)) return {};
  auto ignored = rules.Ignored(cancel, *listed);
  if (!ignored) return {};
  std::vector<std::string> hidden;
  for (const std::string& entry : *listed) {
    if (ignored->contains(entry) || gitWouldQuote(entry)) continue;
    if (!entry.ends_with('/')) {
      hidden.push_back(entry);
      continue;
    }
    // A folder the baseline's rules leave: its files one by one.
    auto files = ignoredNow(cancel, dir, {"--", ":(top,literal)" + entry});
    if (!files) return {};
    auto alsoIgnored = rules.Ignored(cancel, *files);
    if (!alsoIgnored) return {};
    for (const std::string& f : *files)
      if (!alsoIgnored->contains(f) && !gitWouldQuote(f)) hidden.push_back(f);
  }
  return hidden;
}

}  // namespace internal

}  // namespace quorlane::git
