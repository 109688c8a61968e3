/*
 * Builds a throwaway git setup on disk: a bare origin with one commit on main, and clones and
 * worktrees made from it by running git itself. The process environment is changed for the
 * object's lifetime and then put back, which keeps the user's own git configuration out. Commands
 * go through TryGit, which returns the exit code, or Git, which turns a nonzero one into a test
 * failure and carries on.
 */
#include "support/git_world.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "base/process.hpp"
#include "base/text.hpp"

namespace quorlane::testutil {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate what getenv returned. An unset variable
  // leaves old_ empty, so the destructor unsets it again instead of making it an empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedPath::ScopedPath(const std::string& dir) {
  const char* old = std::getenv("PATH");
  // An empty PATH must not leave a trailing colon, which a search would take as the current
  // folder.
  env_.emplace("PATH", old && *old ? dir + ":" + old : dir);
}

LoggingGit::LoggingGit() {
  std::string real;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  // The search comes before the wrapper goes on PATH, or the wrapper could find and exec itself.
  // With /a:/b it tries /a/git, then /b/git, and takes the first executable one.
  while (real.empty() && !rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (::access((dir + "/git").c_str(), X_OK) == 0) real = dir + "/git";
  }
  WriteFile(dir_.path() / "git",
            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + base::ShellQuote(log()) + "\nexec " +
                base::ShellQuote(real) + " \"$@\"\n",
            fs::perms::owner_all);
  path_.emplace(dir_.path().string());
}

std::vector<std::string> LoggingGit::Subcommands() const {
  if (!fs::exists(log())) return {};
  return ReadLines(log());
}

GitWorld::GitWorld() {
  const fs::path home = Root() / "home";
  WriteFile(home / ".gitconfig",
            "[user]\n\tname = Quorlane Test\n\temail = test@quorlane.invalid\n"
            "[init]\n\tdefaultBranch = main\n"
            "[advice]\n\tdetachedHead = false\n");
  // Set before the first git command: the commit below needs the name and email from this home,
  // and XDG_CONFIG_HOME or GIT_CONFIG_GLOBAL could point git at other config files.
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home.string()));
  env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", std::nullopt));

  fs::create_directories(Root() / "acme");
  Git((Root() / "acme").string(), {"init", "--bare", "--quiet", Origin()});
  // A new bare repository has no commits to branch from, so a temporary clone makes the first one
  // and pushes it.
  const std::string seed = (Root() / ".seed").string();
  Git(Root().string(), {"clone", "--quiet", Origin(), seed});
  Commit(seed, "README.md", "# widget\n", "initial commit");
  Git(seed, {"push", "--quiet", "origin", "HEAD:main"});
  std::error_code ec;
  fs::remove_all(seed, ec);
}

GitWorld::~GitWorld() {
  // Environment first, in reverse order of setting; the folder goes with dir_.
  while (!env_.empty()) env_.pop_back();
}

std::string GitWorld::Clone(std::string_view name, bool withOriginHead) {
  const std::string path = (Root() / name).string();
  Git(Root().string(), {"clone", "--quiet", Origin(), path});
  // Without refs/remotes/origin/HEAD the clone no longer says which branch is the remote's
  // default.
  if (!withOriginHead) Git(path, {"remote", "set-head", "origin", "-d"});
  return path;
}

std::vector<GitWorld::RepoShape> GitWorld::UnusualRepos(std::string_view prefix) {
  const std::string p(prefix);
  const std::string linkedClone = Clone(p + "-main");
  const std::string linked = (Root() / (p + "-linked")).string();
  Git(linkedClone, {"worktree", "add", "--quiet", "-b", p + "-user", linked, "origin/main"});
  const std::string mono = Clone(p + "-mono");
  Commit(mono, "packages/app/app.txt", "app\n", "add the app package");
  const std::string apart = (Root() / (p + "-apart")).string();
  Git(Root().string(), {"clone", "--quiet", "--separate-git-dir",
                        (Root() / (p + "-apart.git")).string(), Origin(), apart});
  // The first and last have a .git file instead of a folder, and the middle one has no .git of its
  // own.
  return {{"linked worktree of a clone", linked},
          {"folder inside a clone", mono + "/packages/app"},
          {"clone with a separate git dir", apart}};
}

std::pair<int, std::string> GitWorld::TryGit(const std::string& dir,
                                             std::vector<std::string> args) {
  base::Command cmd;
  cmd.argv.push_back("git");
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = dir;
  cmd.merge_stderr = true;
  auto res = base::RunProcess(cmd);
  // Here -1 stands for a failure of RunProcess itself, with its message in place of git's output.
  if (!res) return {-1, res.error().message};
  return {res->exit_code, std::string(base::TrimSpace(res->stdout_data))};
}

std::string GitWorld::Git(const std::string& dir, std::vector<std::string> args) {
  std::string line = "git";
  for (const auto& a : args) {
    line += ' ';
    line += base::ShellWord(a);
  }
  auto [code, out] = TryGit(dir, std::move(args));
  if (code != 0) ADD_FAILURE() << line << " in " << dir << ": exit " << code << ": " << out;
  return out;
}

void GitWorld::Commit(const std::string& dir, std::string_view file, std::string_view content,
                      std::string_view message) {
  WriteFile(fs::path(dir) / file, content);
  Git(dir, {"add", "--", std::string(file)});
  Git(dir, {"commit", "--quiet", "-m", std::string(message)});
}

std::string GitWorld::Head(const std::string& dir, std::string_view name) {
  // The ^{commit} suffix peels an annotated tag to its commit and makes a name that leads to no
  // commit fail.
  return Git(dir, {"rev-parse", "--verify", "--end-of-options", std::string(name) + "^{commit}"});
}

void GitWorld::LeaveCutShortAdd(const std::string& repo, const std::string& path,
                                const std::string& branch, std::string_view reason) {
  Git(repo, {"worktree", "add", "--quiet", "-b", branch, "--", path, "origin/main"});
  // Asked from inside the worktree, this gives its own admin folder, not the repository's shared
  // git dir. The steps below undo the checkout but keep the branch and the registration, and git
  // worktree prune skips an entry with a locked file.
  const fs::path admin = Git(path, {"rev-parse", "--absolute-git-dir"});
  fs::remove(admin / "index");
  fs::remove(fs::path(path) / "README.md");
  WriteFile(admin / "locked", reason);
}

}  // namespace quorlane::testutil
