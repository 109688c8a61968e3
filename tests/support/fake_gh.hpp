#pragma once

// A stand-in for the GitHub CLI: a /bin/sh script named `gh` in a folder of
// its own, so Dir() can go in front of PATH (ScopedPath). Each run records
// its arguments (NUL-separated, so any byte but NUL survives), physical
// working folder and environment under <dir>/call-<n>/ (n counts runs from
// 1), then prints the canned answer for its run, or the one for every run,
// and exits with its code. Without an answer it prints nothing and exits 0.

#include <string>
#include <string_view>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::testutil {

struct FakeGhCall {
  std::vector<std::string> args;  // without the program
  std::string cwd;
  std::vector<std::string> env;  // NAME=value, as the program got it
};

class FakeGh {
 public:
  FakeGh();
  FakeGh(const FakeGh&) = delete;
  FakeGh& operator=(const FakeGh&) = delete;

  std::string Dir() const { return dir_.path().string(); }
  std::string Path() const { return (dir_.path() / "gh").string(); }

  // What every run prints on standard output, and its exit code.
  void Answer(std::string_view stdoutText, int exitCode = 0) const;
  // What run n does instead.
  void AnswerOnCall(int n, std::string_view stdoutText, int exitCode = 0) const;

  int Calls() const;
  FakeGhCall Call(int n = 1) const;

 private:
  void writeAnswer(const std::string& stem, std::string_view text, int exitCode) const;
  TempDir dir_{"quorlane-fake-gh"};
};

// The arguments of the two pull-request calls as our code makes them.
inline std::vector<std::string> GhViewArgs(std::string_view branch) {
  return {"pr", "view", std::string(branch), "--json", "url", "-q", ".url"};
}
inline std::vector<std::string> GhCreateDraftArgs(std::string_view branch, std::string_view base,
                                                  std::string_view title, std::string_view body) {
  return {"pr",
          "create",
          "--draft",
          "--head",
          std::string(branch),
          "--base",
          std::string(base),
          "--title",
          std::string(title),
          "--body",
          std::string(body)};
}

}  // namespace quorlane::testutil
