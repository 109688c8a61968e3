// The device's commands: a voice note recorded here (which becomes a task
// through the daemon's own voice endpoints), window activation, and the
// voice dialog.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "ble/internal.hpp"

namespace quorlane::ble::internal {
namespace {

using namespace std::chrono_literals;

// Above the daemon's own limits (120 s to transcribe, 30 s to structure).
constexpr std::chrono::milliseconds kTranscribeWait = 150s;
// Twice the 30 s the daemon allows itself, so its own error answer can arrive before this side
// gives up.
constexpr std::chrono::milliseconds kVoiceTaskWait = 60s;
constexpr std::chrono::milliseconds kVoiceOpenWait = 30s;
// A recorder gets this long to finish its file after the interrupt.
constexpr auto kRecorderGrace = 5s;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A recording taken out of the bridge's slot: its owner stops it.
struct Taken {
  base::Child proc;
  std::string file;
};

// Takes the current recording out, only when it is recording gen if one is
// given; wakes its watchdog.
std::optional<Taken> takeRecording(BridgeState& b, std::optional<uint64_t> gen) {
  std::optional<Taken> taken;
  std::shared_ptr<base::LinkedCancel> ended;
  {
    std::lock_guard lock(b.recMu);
    // Checked and emptied under one lock: STOP, the limit and a shutdown may race for the same
    // recording, and whoever comes second finds the slot empty. With gen 1 asked for while
    // recording 2 is in the slot, nothing is taken.
    if (!b.recCmd || (gen && *gen != b.recGen)) return std::nullopt;
    taken.emplace(Taken{std::move(*b.recCmd), std::move(b.recFile)});
    // Moving the Child out leaves the optional engaged, so without the reset the next START would
    // be refused as already in progress.
    b.recCmd.reset();
    b.recFile.clear();
    ended = std::move(b.recEnded);
  }
  // Cancelled after the lock is released, so whatever the cancellation wakes can take recMu at
  // once.
  if (ended) (void)ended->Cancel(base::MakeError("recording ended", base::ErrorKind::Cancelled));
  return taken;
}

// SIGINT lets the recorder finish its WAV file; one that will not end is
// killed after the grace.
void interrupt(base::Child& proc) {
  (void)proc.Signal(SIGINT);
  for (auto until = std::chrono::steady_clock::now() + kRecorderGrace;
       std::chrono::steady_clock::now() < until;) {
    auto ended = proc.TryWait();
    if (!ended || *ended) return;
    std::this_thread::sleep_for(10ms);
  }
  (void)proc.Signal(SIGKILL);
  (void)proc.Wait();
}

// Removes the recording when it goes, whichever way out is taken.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) (void)::unlink(path.c_str());
  }
};

// Shared by STOP and the limit. The caller has taken rec out of the slot, so no other path can
// reach this recorder. It blocks through the grace and both HTTP calls, which is why
// handleMicNotification leaves it to a worker.
void finishStop(BridgeState& b, const base::CancelToken& root, Taken rec) {
  interrupt(rec.proc);
  // Set up before the first return, so a failed transcription, an empty one and a refused task
  // each delete the file, as success does.
  RemoveOnExit remove{rec.file};
  b.logger->Infof("ble: recording stopped, transcribing...");
  auto text = transcribeAudio(b, root, rec.file);
  if (!text) {
    b.logger->Errorf("ble: transcribe: {}", text.error().message);
    return;
  }
  const std::string trimmed(base::TrimSpace(*text));
  if (trimmed.empty()) {
    b.logger->Warnf("ble: empty transcription");
    return;
  }
  if (auto created = createVoiceTask(b, root, trimmed); !created) {
    b.logger->Errorf("ble: create voice task: {}", created.error().message);
    return;
  }
  b.logger->Infof("ble: voice task created from: {}", base::QuoteText(trimmed));
}

// The recorder has to end before the unlink: one that had not opened its path yet would create the
// file again afterwards.
void finishAbort(Taken rec) {
  interrupt(rec.proc);
  (void)::unlink(rec.file.c_str());
}

// One recording's watchdog: the limit stops it as STOP would, the daemon's
// shutdown aborts it, and a recording that ended otherwise is left alone.
void watchRecording(BridgeState& b, const base::CancelToken& root, uint64_t gen,
                    const base::CancelToken& ended, Clock::TimePoint limit) {
  // True means the limit was reached, false that ended was cancelled first. ended is linked to
  // root, so a shutdown wakes this sleep as well.
  if (b.clock->SleepUntil(limit, ended)) {
    if (auto rec = takeRecording(b, gen)) {
      b.logger->Infof("ble: recording hit {}s limit, stopping", kMaxRecordSec);
      finishStop(b, root, std::move(*rec));
    }
    return;
  }
  // With root still live, the wake-up came from takeRecording, and whoever took the recording
  // finishes it.
  if (!root.Cancelled()) return;
  if (auto rec = takeRecording(b, gen)) {
    b.logger->Infof("ble: context canceled, stopping recording");
    finishAbort(std::move(*rec));
  }
}

void activate(const base::CancelToken& root) {
  base::Command cmd;
  cmd.argv = kActivateCommand;
  // Neither its exit nor its absence matters: there may be no window to raise.
  (void)base::RunProcess(cmd, root.StopToken());
}

// The status code is left to the callers: an error from here means no answer was obtained, while a
// 500 comes back as an ordinary response.
base::Result<base::HttpResponse> post(BridgeState& b, const base::CancelToken& cancel,
                                      std::string_view path, std::string body,
                                      base::HttpHeaders headers, std::chrono::milliseconds wait) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = b.apiURL(path);
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.timeout = wait;
  return b.http.Do(req, cancel.StopToken());
}

std::string randomBoundary() {
  std::random_device rd;
  // The default range runs from 0 to the largest uint64_t, so two draws padded to 16 hex digits
  // fill 32 characters. With the 7-letter prefix the boundary has 39, within multipart's limit of
  // 70. The audio is not searched for it, as a clash is too unlikely.
  std::uniform_int_distribution<uint64_t> bits;
  return fmt::format("quorpod{:016x}{:016x}", bits(rd), bits(rd));
}

// The real user id of a /proc/PID/status text: the first number of its
// "Uid:" line.
std::optional<int64_t> realUserOf(std::string_view status) {
  // The newline ties the match to the start of a line. From "\nUid:\t1000\t1001", skipping 5
  // characters and trimming leaves "1000\t1001", and the cut at the first blank gives 1000, the
  // real id.
  const size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = base::TrimSpace(status.substr(at + 5));
  return base::ParseInt64(rest.substr(0, rest.find_first_of(" \t\n")));
}

}  // namespace

// Expects text already trimmed, as onMicNotify passes it. START is carried out on the calling
// thread, so the recorder has been started, or its failure logged, once this returns; work that
// waits for the daemon's API goes to the workers.
void handleMicNotification(BridgeState& b, const base::CancelToken& root, std::string_view text) {
  const std::string command = upper(text);
  if (command == "START") {
    b.logger->Infof("ble: mic START received");
    startRecording(b, root);
  } else if (command == "STOP") {
    b.logger->Infof("ble: mic STOP received");
    // b is captured by reference and must outlive the worker, which is why Start waits for the
    // workers; root is copied.
    b.workers.Go([&b, root] { stopAndCreateTask(b, root); });
  } else if (command == "FOCUS") {
    b.logger->Infof("ble: FOCUS received — activating window");
    activate(root);
  } else if (command == "TASK_MODAL") {
    b.logger->Infof("ble: TASK_MODAL received — opening voice recorder");
    activate(root);
    b.workers.Go([&b, root] { postVoiceOpen(b, root); });
  } else {
    b.logger->Warnf("ble: unknown mic notification: {}", base::QuoteText(text));
  }
}

// The file is the last argument in all three forms, and staleRecorders depends on that to
// recognise a recorder. ffmpeg needs -y because startRecording has already created the file and it
// would otherwise not overwrite it.
std::optional<std::vector<std::string>> recorderCommand(const std::string& file) {
  if (auto rec = base::LookPath("rec"))
    return std::vector<std::string>{*rec, "-q", "-r", "16000", "-c", "1", file};
  if (auto sox = base::LookPath("sox"))
    return std::vector<std::string>{*sox, "-d", "-q", "-r", "16000", "-c", "1", file};
  // ALSA's default device stands where macOS records from avfoundation ":0".
  if (auto ffmpeg = base::LookPath("ffmpeg"))
    return std::vector<std::string>{*ffmpeg, "-f",  "alsa", "-i", "default", "-ar",
                                    "16000", "-ac", "1",    "-y", file};
  return std::nullopt;
}

void startRecording(BridgeState& b, const base::CancelToken& root) {
  // Held to the end, so that of two STARTs at once the second sees the first one's recCmd instead
  // of spawning another recorder.
  std::lock_guard lock(b.recMu);
  if (b.recCmd) {
    b.logger->Warnf("ble: recording already in progress");
    return;
  }
  auto file = base::CreateTempFile(kRecordingPrefix, kRecordingSuffix);
  if (!file) {
    b.logger->Errorf("ble: create temp file: {}", file.error().message);
    return;
  }
  file->fd.Reset();
  b.recFile = file->path;
  auto dropFile = [&] {
    (void)::unlink(b.recFile.c_str());
    b.recFile.clear();
  };
  auto argv = recorderCommand(b.recFile);
  if (!argv) {
    b.logger->Errorf("ble: no audio recorder found (install sox or ffmpeg)");
    return dropFile();
  }
  // It records until it is interrupted: no input, output dropped, and no
  // cancellation of its own.
  base::Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  base::Command cmd;
  cmd.argv = std::move(*argv);
  auto child = devNull.Open() ? base::Child::Spawn(cmd, devNull.Get(), devNull.Get())
                              : base::Child::Spawn(cmd);
  if (!child) {
    b.logger->Errorf("ble: start recording: {}", child.error().message);
    return dropFile();
  }
  b.recCmd.emplace(std::move(*child));
  const uint64_t gen = ++b.recGen;
  // Fires on shutdown or when takeRecording cancels it. The slot and the watchdog both hold a
  // reference, since takeRecording drops the slot's while the watchdog may still be waiting on the
  // token.
  auto ended = std::make_shared<base::LinkedCancel>(root);
  b.recEnded = ended;
  b.logger->Infof("ble: recording started -> {}", b.recFile);
  const auto limit = b.clock->Now() + std::chrono::seconds(kMaxRecordSec);
  b.workers.Go(
      [&b, root, gen, ended, limit] { watchRecording(b, root, gen, ended->Token(), limit); });
}

void stopAndCreateTask(BridgeState& b, const base::CancelToken& root) {
  auto rec = takeRecording(b, std::nullopt);
  if (!rec) {
    b.logger->Warnf("ble: no recording in progress");
    return;
  }
  finishStop(b, root, std::move(*rec));
}

void abortRecording(BridgeState& b) {
  if (auto rec = takeRecording(b, std::nullopt)) finishAbort(std::move(*rec));
}

std::vector<pid_t> staleRecorders(const std::string& procRoot, uid_t uid, pid_t self,
                                  const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string dir = base::CleanPath(folder);
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(procRoot, ec)) {
    const auto pid = base::ParseInt64(entry.path().filename().string());
    if (!pid || *pid <= 0 || *pid == self) continue;
    // The process may end while it is read: whatever cannot be read is no match.
    auto status = base::ReadWholeFile((entry.path() / "status").string());
    if (!status) continue;
    const auto realUID = realUserOf(*status);
    if (!realUID || *realUID != static_cast<int64_t>(uid)) continue;
    auto cmdline = base::ReadWholeFile((entry.path() / "cmdline").string());
    if (!cmdline || cmdline->empty()) continue;
    std::vector<std::string_view> args;
    std::string_view rest(*cmdline);
    // Arguments are NUL-terminated. Dropping the last NUL keeps "rec\0-q\0/tmp/a.wav\0" from
    // yielding an empty fourth argument; the loop then splits off two and the remainder is the
    // third.
    if (rest.back() == '\0') rest.remove_suffix(1);
    for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
      args.push_back(rest.substr(0, nul));
    args.push_back(rest);
    if (args.size() < 2) continue;
    const std::string_view last = args.back();
    const size_t slash = last.rfind('/');
    if (last.empty() || last.front() != '/' || slash == std::string_view::npos) continue;
    const std::string_view name = last.substr(slash + 1);
    if (base::CleanPath(last.substr(0, slash)) != dir || !name.starts_with(kRecordingPrefix) ||
        !name.ends_with(kRecordingSuffix) ||
        name.size() < kRecordingPrefix.size() + kRecordingSuffix.size())
      continue;
    found.push_back(static_cast<pid_t>(*pid));
  }
  return found;
}

void killStaleRecordings(BridgeState& b) {
  // getuid gives the real user id, the same one realUserOf reads. The signal is SIGINT alone, with
  // no wait for the process to end.
  for (pid_t pid : staleRecorders("/proc", ::getuid(), ::getpid(), base::TempFolder())) {
    // One that ended meanwhile needs nothing more.
    (void)::kill(pid, SIGINT);
    b.logger->Infof("ble: killed stale recording process {}", pid);
  }
}

base::Result<std::string> transcribeAudio(BridgeState& b, const base::CancelToken& cancel,
                                          const std::string& path) {
  const std::string audio = TRY(base::ReadWholeFile(path));
  const std::string boundary = randomBoundary();
  std::string body = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"recording.wav\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary);
  body += audio;
  // The CRLF before the boundary belongs to the delimiter, so the audio part ends with its own
  // last byte; the trailing "--" closes the body.
  body += fmt::format("\r\n--{}--\r\n", boundary);
  auto resp =
      TRY(post(b, cancel, "/api/voice/transcribe", std::move(body),
               {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, kTranscribeWait));
  if (resp.status != 200)
    return base::Fail(fmt::format("transcribe returned {}: {}", resp.status, resp.body));
  auto answer = TRY(base::json::Parse(resp.body));
  if (!answer.is_object()) return base::Fail("transcribe answer is not an object");
  auto it = answer.find("text");
  // A missing text counts as an empty transcript, which finishStop reports as a warning; a text of
  // another type is an error.
  if (it == answer.end()) return std::string();
  if (!it->is_string()) return base::Fail("transcribe answer's text is not a string");
  return it->get<std::string>();
}

base::Status createVoiceTask(BridgeState& b, const base::CancelToken& cancel,
                             const std::string& text) {
  base::json::Value v = base::json::Value::object();
  v["text"] = text;
  auto resp = TRY(post(b, cancel, "/api/voice/task", base::json::Encode(v),
                       {{"Content-Type", "application/json"}}, kVoiceTaskWait));
  if (resp.status != 200 && resp.status != 201)
    return base::Fail(fmt::format("voice/task returned {}: {}", resp.status, resp.body));
  return {};
}

void postVoiceOpen(BridgeState& b, const base::CancelToken& cancel) {
  // An answer with an error status passes silently here: the log line is for a request that got no
  // answer.
  if (auto resp = post(b, cancel, "/api/voice/open", "", {}, kVoiceOpenWait); !resp)
    b.logger->Warnf("ble: voice/open: {}", resp.error().message);
}

}  // namespace quorlane::ble::internal
