/*
 * Writes the shell script that plays the tool runner, steers it through knob files and reads back
 * its records. A knob is a file in the state folder named after step and setting, such as
 * download.fail. A run goes through its delay, then its hold, then its failure, and only then
 * writes output. Failure and output knobs are read after the waits, so one set while a run is held
 * still affects that run.
 */
#include "support/fake_uv.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/text.hpp"

namespace quorlane::testutil {
namespace {

// The argument after -c marks a download, the one after whisper a transcription unless a download
// was seen first. For example, whisper /a/talk.wav --output_dir /o sets audio and outdir and ends
// in /o/talk.txt.
constexpr std::string_view kScript = R"sh(#!/bin/sh
# Stand-in for the uv tool runner, written by tests/support/fake_uv.cpp.
FAKE_DIR={dir}
# Runs may overlap: the count is taken under a lock and replaced whole.
until mkdir "$FAKE_DIR/lock" 2>/dev/null; do sleep 0.01; done
n=$(( $(cat "$FAKE_DIR/calls" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$FAKE_DIR/calls.$$" && mv "$FAKE_DIR/calls.$$" "$FAKE_DIR/calls"
rmdir "$FAKE_DIR/lock"
CALL="$FAKE_DIR/call-$n"
mkdir -p "$CALL"
# printf repeats its format at least once: no arguments must give an empty file.
if [ $# -gt 0 ]; then printf '%s\0' "$@"; fi > "$CALL/argv"
cat /proc/$$/environ > "$CALL/env"
echo $$ > "$CALL/pid"

step=""; model=""; audio=""; outdir=""; prev=""
for a in "$@"; do
  case "$prev" in
    -c) step=download
        model=$(printf '%s' "$a" | sed -n "s/.*load_model('\([^']*\)').*/\1/p") ;;
    whisper) if [ -z "$step" ]; then step=transcribe; audio=$a; fi ;;
    --output_dir) outdir=$a ;;
  esac
  prev=$a
done
echo "$step" > "$CALL/step"
[ -n "$step" ] || exit 0
K="$FAKE_DIR/$step"

# Runs "$@" as a child of ours and waits for it; its pid is on record first.
in_child() {
  "$@" &
  echo $! > "$CALL/child.$$" && mv "$CALL/child.$$" "$CALL/child"
  : > "$CALL/waiting"
  wait $!
}
if [ -f "$K.delay" ]; then in_child sleep "$(cat "$K.delay")"; fi
if [ -f "$K.hold" ]; then
  in_child sh -c 'until [ -e "$1" ]; do sleep 0.02; done' hold "$K.release"
fi
if [ -f "$K.fail" ]; then
  cat "$K.stderr" >&2
  exit "$(cat "$K.fail")"
fi

case "$step" in
  download)
    cache=${XDG_CACHE_HOME:-$HOME/.cache}
    mkdir -p "$cache/whisper" && printf 'fake weights\n' > "$cache/whisper/$model.pt" ;;
  transcribe)
    [ -f "$K.none" ] && exit 0
    stem=$(basename "$audio"); stem=${stem%.*}
    if [ -f "$K.unreadable" ]; then mkdir "$outdir/$stem.txt"; exit 0; fi
    cat "$K.text" > "$outdir/$stem.txt" ;;
esac
exit 0
)sh";

std::string_view stepName(UvStep s) {
  return s == UvStep::Download ? "download" : "transcribe";
}

std::optional<pid_t> readPid(const fs::path& file) {
  auto text = TryReadFile(file);
  // The script's redirection creates the pid file before echo fills it, so an empty file means not
  // known yet; std::stoi would throw on it.
  if (!text || text->empty()) return std::nullopt;
  return pid_t(std::stoi(*text));
}

}  // namespace

FakeUv::FakeUv(std::string program) : program_(std::move(program)) {
  std::string script(kScript);
  script.replace(script.find("{dir}"), 5, base::ShellQuote(dir_.path().string()));
  WriteFile(program_, script,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  TranscriptText("\n  hello from the stand-in \n\n");
}

std::string FakeUv::knob(UvStep s, std::string_view name) const {
  return (dir_.path() / fmt::format("{}.{}", stepName(s), name)).string();
}

void FakeUv::Delay(UvStep s, std::chrono::milliseconds d) const {
  // sleep takes seconds, so 1050 ms becomes 1.050; without the zero padding it would read 1.50.
  WriteFile(knob(s, "delay"), fmt::format("{}.{:03}\n", d.count() / 1000, d.count() % 1000));
}

void FakeUv::Hold(UvStep s) const {
  // An earlier release is cleared before the hold appears, or a run starting in between would pass
  // straight through.
  std::error_code ec;
  fs::remove(knob(s, "release"), ec);
  WriteFile(knob(s, "hold"), "");
}

void FakeUv::Release(UvStep s) const {
  WriteFile(knob(s, "release"), "");
}

void FakeUv::Fail(UvStep s, int code, std::string_view stderrText) const {
  // Text first: the script prints it as soon as it finds the fail file.
  WriteFile(knob(s, "stderr"), stderrText);
  WriteFile(knob(s, "fail"), fmt::format("{}\n", code));
}

void FakeUv::TranscriptText(std::string_view text) const {
  WriteFile(knob(UvStep::Transcribe, "text"), text);
}

void FakeUv::NoOutput() const {
  WriteFile(knob(UvStep::Transcribe, "none"), "");
}

void FakeUv::UnreadableOutput() const {
  WriteFile(knob(UvStep::Transcribe, "unreadable"), "");
}

int FakeUv::Calls() const {
  // The count rises before the run's folder is made, so a run counted here may have no records
  // yet.
  auto text = TryReadFile(dir_.path() / "calls");
  return text ? std::stoi(*text) : 0;
}

FakeUvCall FakeUv::Call(int n) const {
  const fs::path rec = dir_.path() / fmt::format("call-{}", n);
  FakeUvCall call;
  call.args = SplitOn(ReadFile(rec / "argv"), '\0');
  call.env = SplitOn(ReadFile(rec / "env"), '\0');
  call.step = ReadFile(rec / "step");
  while (!call.step.empty() && call.step.back() == '\n') call.step.pop_back();
  call.pid = readPid(rec / "pid").value_or(0);
  call.child = readPid(rec / "child");
  return call;
}

::testing::AssertionResult FakeUv::WaitWaiting(int n, std::chrono::milliseconds timeout) const {
  // The script records the child's pid before this marker, so Call(n).child is set once the wait
  // succeeds. The marker stays after the delay or hold is over.
  const fs::path marker = dir_.path() / fmt::format("call-{}", n) / "waiting";
  return Eventually([&] { return fs::exists(marker); }, timeout,
                    fmt::format("uv call {} to wait", n));
}

}  // namespace quorlane::testutil
