#pragma once

// A stand-in for the uv tool runner: a /bin/sh script at a path the test
// picks (usually <HOME>/.local/bin/uv), its state in a folder of its own.
// Each run records its arguments (NUL-separated), environment and pid under
// <state>/call-<n>/ (n counts runs from 1) and tells the two calls apart: a
// download ("... python -c <program>" naming load_model('<model>')) writes
// <cache>/whisper/<model>.pt, the cache being XDG_CACHE_HOME when set and not
// empty, else $HOME/.cache; a transcription ("... whisper <audio> ...
// --output_dir <dir>") writes <dir>/<audio's name without extension>.txt.
// The knobs below apply to every later run of their step; waits run in a
// child process of the stand-in's own, in its process group.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::testutil {

enum class UvStep { Download, Transcribe };

struct FakeUvCall {
  std::vector<std::string> args;  // without the program
  std::vector<std::string> env;   // NAME=value, as the program got it
  std::string step;               // "download", "transcribe" or "" for anything else
  pid_t pid = 0;                  // the stand-in itself
  std::optional<pid_t> child;     // its waiting child, once one was started
};

class FakeUv {
 public:
  // Writes the script at program (creating its folders).
  explicit FakeUv(std::string program);
  FakeUv(const FakeUv&) = delete;
  FakeUv& operator=(const FakeUv&) = delete;

  const std::string& Path() const { return program_; }

  // Runs sleep first, in a child of their own.
  void Delay(UvStep s, std::chrono::milliseconds d) const;
  // Runs wait, in a child of their own, until Release(s).
  void Hold(UvStep s) const;
  void Release(UvStep s) const;
  // Runs print text on standard error and exit with code, writing nothing.
  void Fail(UvStep s, int code, std::string_view stderrText) const;
  // What transcriptions write (the default has blanks around "hello from the
  // stand-in").
  void TranscriptText(std::string_view text) const;
  // Transcriptions exit 0 and write nothing.
  void NoOutput() const;
  // Transcriptions make <stem>.txt a folder, so reading it fails.
  void UnreadableOutput() const;

  int Calls() const;
  FakeUvCall Call(int n = 1) const;
  // Waits up to timeout until run n is in its delay or hold; fails when it
  // never got there.
  ::testing::AssertionResult WaitWaiting(
      int n, std::chrono::milliseconds timeout = testutil::kPatience) const;

 private:
  std::string knob(UvStep s, std::string_view name) const;
  std::string program_;
  TempDir dir_{"quorlane-fake-uv"};
};

}  // namespace quorlane::testutil
