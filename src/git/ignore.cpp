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
// Paths per command line.
constexpr size_t kPathsPerCall = 200;

struct Baseline {
  std::string commit;
  std::string exclude;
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

std::optional<Baseline> readBaseline(const base::CancelToken& cancel, const std::string& dir) {
  auto own = gitPath(cancel, dir, "--git-dir");
  if (!own) return std::nullopt;
  const fs::path base = fs::path(*own) / kBaselineDir;
  auto commit = readFile(base / "commit");
  auto exclude = readFile(base / "exclude");
  if (!commit || !exclude) return std::nullopt;
  return Baseline{std::string(base::TrimSpace(*commit)), *exclude};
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

bool isIgnoreFile(std::string_view path) {
  return path == ".gitignore" || path.ends_with("/.gitignore");
}

// path -> blob id of every .gitignore in commit.
std::map<std::string, std::string> ignoreFilesAt(const base::CancelToken& cancel,
                                                 const std::string& dir,
                                                 const std::string& commit) {
  std::map<std::string, std::string> files;
  auto out = Git(cancel, dir, {"ls-tree", "-r", "-z", "--full-tree", commit});
  if (!out.ok()) return files;
  for (const std::string& entry : splitNul(out.text)) {
    // "<mode> blob <id>\t<path>"
    const size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = entry.substr(tab + 1);
    if (!isIgnoreFile(path)) continue;
    const size_t id = entry.rfind(' ', tab);
    if (id == std::string::npos) continue;
    files[path] = entry.substr(id + 1, tab - id - 1);
  }
  return files;
}

// Whether the worktree's ignore rules differ from the baseline's.
bool rulesChanged(const base::CancelToken& cancel, const std::string& dir, const Baseline& base,
                  const std::map<std::string, std::string>& before) {
  if (currentExclude(cancel, dir) != base.exclude) return true;
  // Every .gitignore there is, tracked or not, ignored or not.
  auto listed = Git(
      cancel, dir,
      {"ls-files", "-z", "--cached", "--others", "--full-name", "--", ":(top,glob)**/.gitignore"});
  if (!listed.ok()) return false;
  std::set<std::string> now;
  for (std::string& p : splitNul(listed.text))
    if (fs::exists(fs::symlink_status(fs::path(dir) / p))) now.insert(std::move(p));
  if (now.size() != before.size()) return true;
  std::vector<std::string> paths(now.begin(), now.end());
  for (const std::string& p : paths)
    if (!before.contains(p)) return true;
  std::vector<std::string> args = {"hash-object", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  if (paths.empty()) return false;
  auto ids = Git(cancel, dir, args);
  if (!ids.ok()) return false;
  size_t i = 0;
  bool differs = false;
  base::ForEachLine(ids.text, [&](std::string_view id) {
    if (i < paths.size() && before.at(paths[i++]) != id) differs = true;
  });
  return differs;
}

// A scratch repository holding only the baseline's rules, to ask git which
// paths they ignore.
class BaselineRules {
 public:
  ~BaselineRules() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool Make(const base::CancelToken& cancel, const std::string& worktree, const Baseline& base,
            const std::map<std::string, std::string>& files) {
    std::string tmpl = base::JoinPath(base::TempFolder(), "quorlane-ignore-XXXXXX");
    if (!::mkdtemp(tmpl.data())) return false;
    dir_ = tmpl;
    if (!Git(cancel, dir_, {"init", "--quiet", "--template=", "."}).ok()) return false;
    std::error_code ec;
    fs::create_directories(fs::path(dir_) / ".git" / "info", ec);
    if (ec || !writeFile(fs::path(dir_) / ".git" / "info" / "exclude", base.exclude)) return false;
    for (const auto& [path, id] : files) {
      auto blob = Git(cancel, worktree, {"cat-file", "blob", id});
      if (!blob.ok()) return false;
      const fs::path target = fs::path(dir_) / path;
      fs::create_directories(target.parent_path(), ec);
      if (ec || !writeFile(target, blob.text + "\n")) return false;
    }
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

void RecordIgnoreBaseline(const base::CancelToken& cancel, const std::string& worktree) {
  auto own = gitPath(cancel, worktree, "--git-dir");
  if (!own) return;
  const fs::path base = fs::path(*own) / kBaselineDir;
  std::error_code ec;
  if (fs::exists(base / "commit", ec)) return;
  auto head = Git(cancel, worktree, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!head.ok()) return;
  fs::create_directories(base, ec);
  if (ec) return;
  // The exclude file first: a baseline without its commit is none.
  if (writeFile(base / "exclude", currentExclude(cancel, worktree)))
    (void)writeFile(base / "commit", head.text + "\n");
}

namespace internal {

std::vector<std::string> NewlyHidden(const base::CancelToken& cancel, const std::string& dir) {
  auto base = readBaseline(cancel, dir);
  if (!base) return {};
  const auto before = ignoreFilesAt(cancel, dir, base->commit);
  if (!rulesChanged(cancel, dir, *base, before)) return {};
  // A folder ignored whole is one entry ("node_modules/"): the baseline's
  // rules usually ignore it too, so its files are never listed one by one.
  auto listed = ignoredNow(cancel, dir, {"--directory", "--", ":(top)"});
  if (!listed || listed->empty()) return {};
  BaselineRules rules;
  if (!rules.Make(cancel, dir, *base, before)) return {};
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
