/*
 * Drives the voice commands against real child processes: shell scripts on PATH act as the
 * recorders, a fake API answers the HTTP calls, and a manual clock lets the 120 s limit pass at
 * will. Outcomes are judged by the log, the calls the API saw, the files left in the temporary
 * folder and the marks the scripts write. STOP and the watchdog run on the bridge's workers, so
 * tests wait for a recorder's note, a sleeper on the clock or an API call before moving on, and
 * for Workers::Wait before checking what is gone. Further tests cover recorder choice, window
 * activation and leftover recorders.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "base/text.hpp"
#include "ble/internal.hpp"
#include "ble/test_fakes.hpp"

namespace quorlane::ble {
namespace {

using namespace std::chrono_literals;
using fake::BridgeWorld;
using fake::ManualClock;
namespace fs = std::filesystem;

// A recorder on PATH under name: writes a few bytes of "audio" into its last
// argument, then notes its arguments (so the note means it is ready for the
// interrupt) and ends on SIGINT, noting that too.
void recorder(BridgeWorld& w, const std::string& name, const fs::path& state) {
  fs::create_directories(state);
  // The trap comes first, so an interrupt after the note leaves an int mark. The note is written
  // as part.PID and then renamed, so a reader looking for argv files does not see half of one. A
  // shell runs its trap once the foreground command ends, so the short sleep keeps the answer to
  // SIGINT quick.
  w.Program(name, "state='" + state.string() + R"sh('
trap 'echo int > "$state/int.$$"; exit 0' INT
for a; do out=$a; done
printf 'RIFF fake wave' > "$out"
printf '%s\n' "$(/usr/bin/basename "$0")" "$@" > "$state/part.$$"
/bin/mv "$state/part.$$" "$state/argv.$$"
while :; do /bin/sleep 0.02; done
)sh");
}

std::vector<std::string> filesIn(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

class BleCommands : public ::testing::Test {
 protected:
  void SetUp() override { recorder(w, "rec", state()); }
  // Beside the temporary folder and not in it, so the scripts' marks cannot be mistaken for
  // recordings left behind.
  fs::path state() const { return fs::path(w.Tmp()).parent_path() / "rec-state"; }
  // The recorders started so far, each one's argument lines.
  std::vector<std::vector<std::string>> started() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : filesIn(state(), "argv.")) out.push_back(testutil::ReadLines(f));
    return out;
  }
  // Waits until n recorders have started and are ready for the interrupt.
  ::testing::AssertionResult waitStarted(size_t n) const {
    return testutil::Eventually([&] { return started().size() >= n; },
                                std::to_string(n) + " recorders to start");
  }
  // The recorders running now as children of this process (a recorder's
  // own forks have it as their parent).
  size_t recorders() const {
    const std::string program = w.Bin() + "/rec";
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string stat = testutil::ReadFile(e.path() / "stat");
      // The program name stands in parentheses and may itself hold blanks or a ")", so parsing
      // starts after the last one. From "812 (rec) S 640 ..." the text two characters on is "S 640
      // ...", which gives state S and parent 640.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      // A zombie has ended and merely awaits its wait call, so it does not count as running.
      if (parent != ::getpid() || state == 'Z') continue;
      auto argv = testutil::SplitOn(testutil::ReadFile(e.path() / "cmdline"), '\0');
      // Looked for among all the arguments, since a script's interpreter stands before its path on
      // the command line.
      if (std::find(argv.begin(), argv.end(), program) != argv.end()) ++n;
    }
    return n;
  }
  bool currentRecording() {
    std::lock_guard lock(w.B().recMu);
    return w.B().recCmd.has_value();
  }
  void command(std::string_view bytes) { internal::onMicNotify(w.B(), w.Root(), bytes); }

  // Declared before w, which is built from it: members are constructed in this order and destroyed
  // in reverse.
  ManualClock clock;
  BridgeWorld w{clock};
};

TEST_F(BleCommands, WordsInAnyCaseWithBlanksAroundThem) {
  struct Case {
    std::string bytes;
    std::string logged;
    bool records;
  };
  // "ST\x01" and "ART" are separate literals because a hex escape would otherwise take the A as a
  // third digit.
  const std::vector<Case> cases = {
      {"START", "[INFO] ble: mic START received", true},
      {"  sTaRt \r\n", "[INFO] ble: mic START received", true},
      {"hello", R"([WARN] ble: unknown mic notification: "hello")", false},
      {" STARTX ", R"([WARN] ble: unknown mic notification: "STARTX")", false},
      {"ST\x01"
       "ART",
       R"([WARN] ble: unknown mic notification: "ST\x01ART")", false},
      {"\xff"
       "START",
       R"([WARN] ble: unknown mic notification: "\xffSTART")", false},
      {"", R"([WARN] ble: unknown mic notification: "")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::QuoteText(c.bytes));
    // The first line a command adds lands at this index. A START that works logs a second line
    // after it, so the last line would be the wrong one to compare.
    const size_t before = w.Log().size();
    command(c.bytes);
    auto log = w.Log();
    ASSERT_GT(log.size(), before);
    EXPECT_EQ(log[before], c.logged);
    EXPECT_EQ(currentRecording(), c.records);
    internal::abortRecording(w.B());
  }
}

TEST_F(BleCommands, ASecondStartLeavesTheFirstAndStopAloneDoesNothing) {
  command("STOP");
  // STOP is handled on a worker, so its warning is sure to be in the log only after this.
  w.B().workers.Wait();
  EXPECT_EQ(w.LogStarting("[WARN]"),
            std::vector<std::string>{"[WARN] ble: no recording in progress"});
  command("START");
  command("START");
  EXPECT_EQ(w.LogStarting("[WARN]").back(), "[WARN] ble: recording already in progress");
  // A command starts its recorder before it returns.
  EXPECT_EQ(recorders(), 1u);
  ASSERT_TRUE(waitStarted(1));
  EXPECT_EQ(started().size(), 1u);
  EXPECT_TRUE(w.API().Calls().empty());
}

TEST_F(BleCommands, StopTranscribesAndQueuesTheNote) {
  command("START");
  ASSERT_TRUE(currentRecording());
  // The script writes its audio before its note, so from here on the file has the content compared
  // below and the interrupt will leave its mark.
  ASSERT_TRUE(waitStarted(1));
  auto files = w.TmpFiles("quorpod-voice-");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".wav"));
  EXPECT_EQ(
      started(),
      (std::vector<std::vector<std::string>>{{"rec", "-q", "-r", "16000", "-c", "1", files[0]}}));
  command("STOP");
  ASSERT_TRUE(w.API().WaitCalls("/api/voice/task", 1));
  // The API sees the task call before the worker logs success and deletes the file, so the checks
  // below need the worker to have returned.
  w.B().workers.Wait();

  auto transcribe = w.API().CallsTo("/api/voice/transcribe");
  ASSERT_EQ(transcribe.size(), 1u);
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(transcribe[0].contentType.starts_with(prefix)) << transcribe[0].contentType;
  ASSERT_EQ(transcribe[0].parts.size(), 1u);
  const auto& part = transcribe[0].parts[0];
  EXPECT_EQ(part.name, "audio");
  EXPECT_EQ(part.filename, "recording.wav");
  EXPECT_EQ(part.contentType, "application/octet-stream");
  EXPECT_EQ(part.content, "RIFF fake wave");
  auto task = w.API().CallsTo("/api/voice/task");
  EXPECT_EQ(task[0].contentType, "application/json");
  EXPECT_EQ(task[0].body, R"({"text":"make the build faster"})");
  EXPECT_EQ(
      w.LogStarting("[INFO] ble: voice task created from:"),
      std::vector<std::string>{R"([INFO] ble: voice task created from: "make the build faster")"});
  EXPECT_EQ(filesIn(state(), "int.").size(), 1u) << "the recorder was not interrupted";
  EXPECT_TRUE(w.TmpFiles("quorpod-voice-").empty());
  EXPECT_FALSE(currentRecording());
}

TEST_F(BleCommands, EveryOutcomeOfAStopDeletesTheRecording) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
    std::string logged;
    size_t taskCalls;
  };
  const std::vector<Case> cases = {
      {"speech-to-text not ready", "/api/voice/transcribe", 500,
       R"j({"error":"transcription failed: whisper not ready (state=unavailable)"})j",
       R"j([ERROR] ble: transcribe: transcribe returned 500: {"error":"transcription failed: whisper not ready (state=unavailable)"})j",
       0},
      {"answer not JSON", "/api/voice/transcribe", 200, "<html>",
       "[ERROR] ble: transcribe: invalid JSON at byte 1", 0},
      {"blank transcript", "/api/voice/transcribe", 200, R"({"text":" \n\t "})",
       "[WARN] ble: empty transcription", 0},
      {"no task in it", "/api/voice/task", 422, R"({"error":"Could not find a task"})",
       R"([ERROR] ble: create voice task: voice/task returned 422: {"error":"Could not find a task"})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A world per case keeps one case's canned reply, log and calls out of the next. A path
    // without a canned reply here keeps the fake's usual answer, which lets the last case get as
    // far as the task call.
    BridgeWorld world(clock);
    recorder(world, "rec", fs::path(world.Tmp()).parent_path() / "rec-state");
    world.API().Reply(c.path, c.status, c.body);
    internal::handleMicNotification(world.B(), world.Root(), "START");
    // Called directly and not as a command, so the stop is over when it returns and nothing has to
    // be waited for. The recorder may be interrupted before it writes anything; the file still
    // exists, because startRecording created it.
    internal::stopAndCreateTask(world.B(), world.Root());
    auto log = world.Log();
    EXPECT_EQ(log.back(), c.logged);
    EXPECT_EQ(world.API().CallsTo("/api/voice/task").size(), c.taskCalls);
    EXPECT_TRUE(world.TmpFiles("quorpod-voice-").empty());
  }
}

TEST_F(BleCommands, TheLimitStopsOnlyItsOwnRecording) {
  command("START");  // 0 s
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(10s);
  command("STOP");  // 10 s
  ASSERT_TRUE(w.API().WaitCalls("/api/voice/task", 1));
  clock.Advance(90s);
  command("START");  // 100 s: its own limit is at 220 s
  // The STOP woke the first watchdog, so the one sleeper is the second recording's, with its limit
  // at 100 + 120 = 220 s.
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(20s);  // 120 s: the first recording's limit, long since stopped
  // Still one sleeper at 120 s: the second watchdog has slept through the first one's limit.
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_TRUE(currentRecording());
  EXPECT_TRUE(w.LogStarting("[INFO] ble: recording hit").empty());
  clock.Advance(100s);  // 220 s
  ASSERT_TRUE(w.API().WaitCalls("/api/voice/task", 2));
  w.B().workers.Wait();
  EXPECT_EQ(w.LogStarting("[INFO] ble: recording hit"),
            std::vector<std::string>{"[INFO] ble: recording hit 120s limit, stopping"});
  // One came from the STOP at 10 s, the other from the limit at 220 s.
  EXPECT_EQ(w.API().CallsTo("/api/voice/transcribe").size(), 2u);
  EXPECT_FALSE(currentRecording());
  EXPECT_TRUE(w.TmpFiles("quorpod-voice-").empty());
}

TEST_F(BleCommands, ShutdownAbortsTheRecordingUnsent) {
  command("START");
  ASSERT_TRUE(waitStarted(1));
  ASSERT_TRUE(clock.WaitSleepers(1));
  // Cancelling root cancels the recording's linked token too. The watchdog's sleep then returns
  // false, it finds root cancelled, and it takes the abort path, which interrupts the recorder and
  // deletes the file without calling the API.
  w.Cancel();
  w.B().workers.Wait();
  EXPECT_EQ(w.LogStarting("[INFO] ble: context canceled"),
            std::vector<std::string>{"[INFO] ble: context canceled, stopping recording"});
  EXPECT_EQ(filesIn(state(), "int.").size(), 1u);
  EXPECT_TRUE(w.TmpFiles("quorpod-voice-").empty());
  EXPECT_TRUE(w.API().Calls().empty());
  EXPECT_FALSE(currentRecording());
}

TEST(BleRecorder, TheFirstRecorderOnThePathIsUsed) {
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::string> want;  // without the file
  };
  const std::vector<Case> cases = {
      {{"rec", "sox", "ffmpeg"}, {"rec", "-q", "-r", "16000", "-c", "1"}},
      {{"sox", "ffmpeg"}, {"sox", "-d", "-q", "-r", "16000", "-c", "1"}},
      {{"ffmpeg"}, {"ffmpeg", "-f", "alsa", "-i", "default", "-ar", "16000", "-ac", "1", "-y"}},
      {{}, {}},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed.size());
    BridgeWorld w(clock);
    for (const auto& name : c.installed) w.Program(name, "exit 0\n");
    auto argv = internal::recorderCommand("/tmp/x/quorpod-voice-1.wav");
    // An empty want stands for no recorder at all. startRecording has created its temporary file
    // by the time it finds that out, so the file must be gone again.
    if (c.want.empty()) {
      EXPECT_FALSE(argv);
      internal::startRecording(w.B(), w.Root());
      EXPECT_EQ(w.Log().back(), "[ERROR] ble: no audio recorder found (install sox or ffmpeg)");
      EXPECT_TRUE(w.TmpFiles("quorpod-voice-").empty());
      continue;
    }
    ASSERT_TRUE(argv);
    std::vector<std::string> got = *argv;
    EXPECT_EQ(got.back(), "/tmp/x/quorpod-voice-1.wav");
    got.pop_back();
    // The folder differs from world to world, so just the program's name is compared.
    got[0] = fs::path(got[0]).filename().string();
    EXPECT_EQ(got, c.want);
  }
}

TEST(BleActivation, FocusAndTaskModalRaiseTheWindow) {
  ManualClock clock;
  BridgeWorld w(clock);
  const fs::path calls = fs::path(w.Tmp()).parent_path() / "xdotool.calls";
  // Writes one line per call, with a "|" after each argument, so the argument boundaries can be
  // checked. The exit status 1 shows that a failing window command changes nothing.
  w.Program("xdotool", "printf '%s|' \"$@\" >> '" + calls.string() + "'; echo >> '" +
                           calls.string() + "'; exit 1\n");
  internal::handleMicNotification(w.B(), w.Root(), "FOCUS");
  EXPECT_EQ(w.Log().back(), "[INFO] ble: FOCUS received — activating window");
  EXPECT_TRUE(w.API().Calls().empty());
  internal::handleMicNotification(w.B(), w.Root(), "TASK_MODAL");
  ASSERT_TRUE(w.API().WaitCalls("/api/voice/open", 1));
  w.B().workers.Wait();
  EXPECT_EQ(testutil::ReadLines(calls),
            std::vector<std::string>(2, "search|--name|^Quorlane$|windowactivate|"));
  EXPECT_EQ(w.API().CallsTo("/api/voice/open")[0].method, "POST");
  EXPECT_TRUE(w.LogStarting("[WARN]").empty());

  // Without xdotool, or without a daemon to answer, nothing fails loudly.
  fs::remove(fs::path(w.Bin()) / "xdotool");
  internal::handleMicNotification(w.B(), w.Root(), "FOCUS");
  // Nothing is expected to listen on port 1, so the request fails without an answer and takes the
  // warning path.
  w.B().port = 1;
  internal::postVoiceOpen(w.B(), w.Root());
  auto warn = w.LogStarting("[WARN]");
  // The one warning is from voice/open; the FOCUS without xdotool has added none.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("[WARN] ble: voice/open: POST http://127.0.0.1:1/api/voice/open"))
      << warn[0];
}

TEST(BleStaleRecorders, OnlyOurRecordersInTheTemporaryFolderAreInterrupted) {
  ManualClock clock;
  BridgeWorld w(clock);
  const std::string tmp = w.Tmp();
  const std::string other = fs::path(tmp).parent_path() / "elsewhere";
  auto spawn = [](std::vector<std::string> tail) {
    base::Command cmd;
    // After -c and its script, "sh" becomes $0 and the tail becomes arguments the loop ignores.
    // They still show in /proc, so the process looks like a recorder while an ordinary shell runs.
    cmd.argv = {"/bin/sh", "-c", "while :; do /bin/sleep 0.1; done", "sh"};
    cmd.argv.insert(cmd.argv.end(), tail.begin(), tail.end());
    auto child = base::Child::Spawn(cmd);
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  };
  base::Child stale = spawn({tmp + "/quorpod-voice-123.wav"});
  // The decoys miss in different ways: another folder, the file not last, a last argument with no
  // path, a longer ending, a path inside an argument that does not start with "/", and a prefix
  // one letter short.
  std::vector<base::Child> decoys;
  decoys.push_back(spawn({other + "/quorpod-voice-1.wav"}));
  decoys.push_back(spawn({tmp + "/quorpod-voice-2.wav", "--then-more"}));
  decoys.push_back(spawn({"quorpod-voice"}));
  decoys.push_back(spawn({tmp + "/quorpod-voice-3.wav.part"}));
  decoys.push_back(spawn({"grep quorpod-voice " + tmp + "/quorpod-voice-4.wav"}));
  decoys.push_back(spawn({tmp + "/quorpod-voic-5.wav"}));

  // Only the user's own: nobody else is uid 4242 here.
  EXPECT_TRUE(internal::staleRecorders("/proc", 4242, ::getpid(), tmp).empty());
  // The slash added to the folder must make no difference, and the exact list shows that the
  // decoys are left out.
  EXPECT_EQ(internal::staleRecorders("/proc", ::getuid(), ::getpid(), tmp + "/"),
            std::vector<pid_t>{stale.Pid()});

  internal::killStaleRecordings(w.B());
  EXPECT_EQ(w.LogStarting("[INFO] ble: killed"),
            std::vector<std::string>{"[INFO] ble: killed stale recording process " +
                                     std::to_string(stale.Pid())});
  auto ended = stale.Wait();
  ASSERT_TRUE(ended);
  // Signal 2 is SIGINT, which the shell does not trap here, so it ends by the signal itself.
  EXPECT_EQ(*ended, "signal 2");
  for (auto& d : decoys) {
    auto running = d.TryWait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running) << "a decoy was hit";
    (void)d.Signal(SIGKILL);
    (void)d.Wait();
  }
}

}  // namespace
}  // namespace quorlane::ble
