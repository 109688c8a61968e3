#pragma once

// Real git in a folder of its own: a HOME with a git identity and
// init.defaultBranch=main, no system configuration, and a bare origin at
// <root>/acme/widget.git holding one commit on main. The environment
// (HOME, GIT_CONFIG_NOSYSTEM, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL) is this
// process's for the fixture's life and restored afterwards, so make one per
// test and never two at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::testutil {

// Sets (or, with no value, unsets) an environment variable for the object's
// life and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Puts dir in front of this process's PATH for the object's life.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir);
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// Changes this process's working folder for the object's life.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// The real git behind a wrapper first on PATH that logs the subcommand (the
// first argument) of every run, for the object's life.
class LoggingGit {
 public:
  LoggingGit();
  LoggingGit(const LoggingGit&) = delete;
  LoggingGit& operator=(const LoggingGit&) = delete;

  std::vector<std::string> Subcommands() const;
  int Runs() const { return static_cast<int>(Subcommands().size()); }

 private:
  std::string log() const { return dir_.File("runs"); }
  TempDir dir_{"quorlane-logging-git"};
  std::optional<ScopedPath> path_;
};

class GitWorld {
 public:
  GitWorld();
  ~GitWorld();
  GitWorld(const GitWorld&) = delete;
  GitWorld& operator=(const GitWorld&) = delete;

  const fs::path& Root() const { return dir_.path(); }
  // The bare origin's path.
  std::string Origin() const { return (Root() / "acme" / "widget.git").string(); }

  // A clone of origin at <root>/<name>; without origin/HEAD when asked.
  std::string Clone(std::string_view name, bool withOriginHead = true);

  // Folders a user may give as a task's repository that are no plain
  // clone, each of a fresh clone of origin named after prefix: a linked
  // worktree of the clone (on a branch of its own), a folder inside the
  // clone holding a committed file (a package of a monorepo), and a clone
  // whose git dir lies elsewhere (--separate-git-dir).
  struct RepoShape {
    std::string name;
    std::string path;
  };
  std::vector<RepoShape> UnusualRepos(std::string_view prefix);

  // Runs git in dir; a non-zero exit fails the test (ADD_FAILURE with the
  // output). The output (stdout and stderr), trimmed.
  std::string Git(const std::string& dir, std::vector<std::string> args);
  // Like Git, but a failure is the caller's to judge: {exit code, output}.
  std::pair<int, std::string> TryGit(const std::string& dir, std::vector<std::string> args);

  // Writes file (relative to dir, folders made) with content, adds it and
  // commits it with message.
  void Commit(const std::string& dir, std::string_view file, std::string_view content,
              std::string_view message);

  // The commit name refers to in dir ("HEAD", "origin/main", a branch).
  std::string Head(const std::string& dir, std::string_view name = "HEAD");

  // A worktree of repo at path on a new branch from origin/main as an add
  // stopped halfway leaves it: registered and locked by git's add (with
  // reason, its text in git's language), its checkout unfinished (no
  // index, README.md not yet written).
  void LeaveCutShortAdd(const std::string& repo, const std::string& path, const std::string& branch,
                        std::string_view reason = "initializing");

 private:
  TempDir dir_{"quorlane-git"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quorlane::testutil
