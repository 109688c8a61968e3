/*
 * Writes the shell script that answers in place of the real tool and reads back what its runs left
 * behind. Test and script share only files in one temporary folder: answers go in before a run,
 * and its call-n records come out after it. The script looks up its answer while running, so an
 * answer changed between runs applies to the next one.
 */
#include "support/fake_gh.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorlane::testutil {
namespace {

constexpr std::string_view kScript = R"sh(#!/bin/sh
# Stand-in for the GitHub CLI, written by tests/support/fake_gh.cpp.
FAKE_DIR={dir}
# Runs may overlap, and a cancelled one is killed anywhere: mkdir is atomic,
# so each takes a number of its own with no lock to leave behind.
n=1
while ! mkdir "$FAKE_DIR/call-$n" 2>/dev/null; do n=$((n + 1)); done
FAKE_CALL="$FAKE_DIR/call-$n"
# printf repeats its format at least once: no arguments must give an empty file.
if [ $# -gt 0 ]; then printf '%s\0' "$@"; fi > "$FAKE_CALL/argv"
pwd -P > "$FAKE_CALL/cwd"
cat /proc/$$/environ > "$FAKE_CALL/env"
answer="$FAKE_DIR/answer-$n"
[ -f "$answer.out" ] || answer="$FAKE_DIR/answer"
[ -f "$answer.out" ] || exit 0
cat "$answer.out"
exit "$(cat "$answer.code")"
)sh";

}  // namespace

FakeGh::FakeGh() {
  std::string script(kScript);
  script.replace(script.find("{dir}"), 5, base::ShellQuote(dir_.path().string()));
  WriteFile(Path(), script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void FakeGh::writeAnswer(const std::string& stem, std::string_view text, int exitCode) const {
  // The script takes the .out file as the sign that an answer exists and then reads .code, so
  // .code goes first.
  WriteFile(dir_.path() / (stem + ".code"), fmt::format("{}\n", exitCode));
  WriteFile(dir_.path() / (stem + ".out"), text);
}

void FakeGh::Answer(std::string_view stdoutText, int exitCode) const {
  writeAnswer("answer", stdoutText, exitCode);
}

void FakeGh::AnswerOnCall(int n, std::string_view stdoutText, int exitCode) const {
  writeAnswer(fmt::format("answer-{}", n), stdoutText, exitCode);
}

int FakeGh::Calls() const {
  // Runs take the lowest free number, so the first missing folder ends the count. A run counts
  // before its records are written.
  int n = 0;
  while (fs::is_directory(dir_.path() / fmt::format("call-{}", n + 1))) ++n;
  return n;
}

FakeGhCall FakeGh::Call(int n) const {
  const fs::path rec = dir_.path() / fmt::format("call-{}", n);
  FakeGhCall call;
  const std::string argv = ReadFile(rec / "argv");
  call.args = SplitOn(argv, '\0');
  call.cwd = ReadFile(rec / "cwd");
  while (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
  call.env = SplitOn(ReadFile(rec / "env"), '\0');
  return call;
}

}  // namespace quorlane::testutil
