/*
 * Downloads a whisper model and transcribes audio with it, by running the pinned package through
 * uv in child processes. Service guards one state with mu_: Init takes it from unknown through
 * checking to ready or unavailable, Install through installing to ready or error, and Transcribe
 * runs only when it is ready. The lock is released while a child runs, so Status can answer during
 * a long download. Both kinds of run go through runUV, and Close cancels an install in progress
 * and waits for it to finish.
 */
#include "whisper/whisper.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#ifndef QUORLANE_WHISPER_PACKAGE
#error "QUORLANE_WHISPER_PACKAGE must name the pinned speech package"
#endif

namespace quorlane::whisper {
namespace {

using std::chrono::milliseconds;

// The install runs code it downloads: the package is pinned at build time
// rather than whatever is newest on the day.
constexpr std::string_view kPackage = QUORLANE_WHISPER_PACKAGE;

constexpr std::string_view kUVGuide = "https://docs.astral.sh/uv/getting-started/installation/";

// Homebrew's and the usual manual install folders, for a daemon started
// from a GUI session with a bare PATH.
constexpr std::string_view kExtraPath = ":/opt/homebrew/bin:/usr/local/bin";

// The view points into the process environment and holds only until the variable changes, so it
// must be used or copied at once.
std::optional<std::string_view> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// The extra folders go behind the existing entries, which therefore win: "/usr/bin" becomes
// "/usr/bin:/opt/homebrew/bin:/usr/local/bin".
std::vector<std::string> childEnv() {
  std::vector<std::string> env = base::CurrentEnvironment();
  std::string path(getEnv("PATH").value_or(""));
  // No leading empty entry: that would search the working folder.
  std::string_view extra = path.empty() ? kExtraPath.substr(1) : kExtraPath;
  base::SetEnv(env, "PATH", path + std::string(extra));
  return env;
}

// Any failure of stat counts as absent. That includes the empty path, which modelCachePath returns
// when it finds no cache folder.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What is left of cancel's deadline, for the child's own time-out (the stop
// token alone does not see a deadline pass); 0 for none.
milliseconds timeLeft(const base::CancelToken& cancel) {
  auto deadline = cancel.Deadline();
  if (!deadline) return milliseconds{0};
  // Rounds up, so 0.4 ms left becomes 1 ms and not 0, which would mean no time-out. A deadline
  // already passed gives zero or less and is raised to 1 ms for the same reason.
  auto left = std::chrono::ceil<milliseconds>(*deadline - std::chrono::steady_clock::now());
  return std::max(left, milliseconds{1});
}

// How one run of uv went: empty error on success, else why it failed (the
// exit, the start failure or the cancellation's cause) and its standard error.
struct UVRun {
  std::optional<base::Error> failure;
  std::string stderrText;
};

UVRun runUV(const std::string& uv, std::vector<std::string> args, const base::CancelToken& cancel) {
  UVRun run;
  // A token that is already cancelled starts no process.
  if (cancel.Cancelled()) {
    run.failure = cancel.Cause();
    return run;
  }
  base::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(uv);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = childEnv();
  cmd.timeout = timeLeft(cancel);
  auto res = base::RunProcess(cmd, cancel.StopToken());
  if (!res) {
    run.failure = res.error();
    return run;
  }
  run.stderrText = std::move(res->stderr_data);
  // Success is tested before cancellation, so a run that completed just as the token fired still
  // counts.
  if (res->Success()) return run;
  // A child stopped by cancellation also ends in failure; reporting the cause first keeps its exit
  // status from hiding the real reason.
  if (cancel.Cancelled())
    run.failure = cancel.Cause();
  else
    run.failure = res->Check().error();
  return run;
}

// A fresh "whisper-out-*" folder in the system's temporary folder.
base::Result<std::string> makeTempDir() {
  std::string base(getEnv("TMPDIR").value_or(""));
  if (base.empty()) base = "/tmp";
  std::string tmpl = base::JoinPath(base, "whisper-out-XXXXXX");
  // mkdtemp writes the final name over the X's in place, so it needs a writable, NUL-terminated
  // buffer. tmpl stays unchanged for the error message.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    return base::Fail(
        fmt::format("creating temp dir: mkdtemp {}: {}", tmpl, base::ErrnoText(errno)));
  return std::string(buf.data());
}

// Removes the folder and everything in it on every way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string dir) : dir_(std::move(dir)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // best effort: nothing to report it to
  }
  // A copy would remove the folder while the original still needs it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string dir_;
};

// The names in dir that end in ".txt", in name order; none when it cannot
// be listed.
std::vector<std::string> textOutputs(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test must come first: for a shorter name, size() - 4 would wrap around and
    // compare would throw.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0) names.push_back(name);
  }
  // An error midway discards the names found so far, so a partial listing is never taken for the
  // full one.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::json::Value ToJson(const Status& s) {
  base::json::Value o = base::json::Value::object();
  o["state"] = s.State;
  base::json::PutOmitEmpty(o, "message", s.Message);
  return o;
}

namespace internal {

// Init calls the hook with mu_ released and the state at checking, so a test can step in at that
// point, even with a call to Install.
void SetCheckHook(Service& s, std::function<void()> hook) {
  std::lock_guard lock(s.mu_);
  s.checkHook_ = std::move(hook);
}

// A variable set to "" counts as unset. With only home given as "/home/u" and model "m", the
// result is "/home/u/.cache/whisper/m.pt"; with neither folder it is "".
std::string modelCachePath(std::optional<std::string_view> xdgCacheHome,
                           std::optional<std::string_view> home, std::string_view model) {
  std::string cache;
  if (xdgCacheHome && !xdgCacheHome->empty())
    cache = std::string(*xdgCacheHome);
  else if (home && !home->empty())
    cache = base::JoinPath(*home, ".cache");
  else
    return "";
  return base::JoinPath(cache, "whisper", fmt::format("{}.pt", model));
}

}  // namespace internal

Service::Service(std::string dataDir)
    : model_(kModel), dataDir_(std::move(dataDir)), state_(kStateUnknown) {}

Service::~Service() {
  Close();
}

// Copies state and message under one lock, so the two belong together.
whisper::Status Service::Status() const {
  std::lock_guard lock(mu_);
  return whisper::Status{state_, message_};
}

std::string Service::modelCachePath() const {
  return internal::modelCachePath(getEnv("XDG_CACHE_HOME"), getEnv("HOME"), model_);
}

// Takes mu_ itself, so callers must have released it. A path once found is kept, but a failure is
// not, so a uv installed later is found by the next call.
base::Result<std::string> Service::resolveUV() {
  std::lock_guard lock(mu_);
  if (!uvPath_.empty()) return uvPath_;
  std::vector<std::string> candidates;
  if (auto home = base::HomeDir()) candidates.push_back(base::JoinPath(*home, ".local/bin/uv"));
  candidates.emplace_back("/opt/homebrew/bin/uv");
  candidates.emplace_back("/usr/local/bin/uv");
  for (auto& c : candidates) {
    if (exists(c)) {
      uvPath_ = c;
      return uvPath_;
    }
  }
  if (auto found = base::LookPath("uv")) {
    uvPath_ = *found;
    return uvPath_;
  }
  return base::Fail(fmt::format("uv not found; install it: {}", kUVGuide));
}

void Service::Init(const base::CancelToken& /*root: the check is short and always finishes*/) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Only the first call checks; a later Init, or one after Install has begun, leaves the state
    // alone.
    if (state_ != kStateUnknown) return;
    state_ = std::string(kStateChecking);
    message_.clear();
    hook = checkHook_;
  }
  if (hook) hook();

  // An Install begun meanwhile owns the state from then on.
  auto settle = [this](std::string_view state, std::string message) {
    std::lock_guard lock(mu_);
    if (state_ != kStateChecking) return;
    state_ = std::string(state);
    message_ = std::move(message);
  };
  auto uv = resolveUV();
  if (!uv) return settle(kStateUnavailable, uv.error().message);
  if (!exists(modelCachePath())) return settle(kStateUnavailable, "model not downloaded");
  settle(kStateReady, fmt::format("uv={} model={}", *uv, model_));
}

// The first caller downloads on its own thread, and callers arriving meanwhile wait for that
// outcome. After an error or cancellation a new call starts over.
base::Status Service::Install() {
  std::promise<whisper::Status> done;
  base::CancelSource cancel;
  {
    std::unique_lock lock(mu_);
    if (state_ == kStateInstalling) {
      std::shared_future<whisper::Status> running = installDone_;
      // The running install needs mu_ to publish its result, so waiting with the lock held would
      // deadlock.
      lock.unlock();
      whisper::Status outcome = running.get();
      if (outcome.State == kStateReady) return {};
      return base::Fail(fmt::format("install failed: {}", outcome.Message));
    }
    if (state_ == kStateReady) return {};
    installCancel_ = cancel;
    // Set in the same locked section as the state, so whoever sees installing also finds a valid
    // future.
    installDone_ = done.get_future().share();
    state_ = std::string(kStateInstalling);
    message_ = "downloading model weights";
  }

  base::Status result = downloadModel(cancel.Token());

  whisper::Status outcome;
  {
    std::lock_guard lock(mu_);
    installCancel_.reset();
    installDone_ = {};
    if (result) {
      state_ = std::string(kStateReady);
      message_ = fmt::format("model={}", model_);
    } else {
      state_ = std::string(kStateError);
      message_ = result.error().message;
    }
    // Copied while locked, because the service may no longer be touched once the promise is set.
    outcome = whisper::Status{state_, message_};
  }
  // Last: Close and the waiters may let the service go once this fires.
  done.set_value(std::move(outcome));
  return result;
}

base::Status Service::downloadModel(const base::CancelToken& cancel) {
  std::string uv = TRY(resolveUV());
  // Loading the model once makes whisper fetch the weights into its cache folder, where Init looks
  // for them.
  UVRun run = runUV(uv,
                    {"run", "--with", std::string(kPackage), "--with", "setuptools", "python", "-c",
                     fmt::format("import whisper; whisper.load_model('{}')", model_)},
                    cancel);
  if (!run.failure) return {};
  if (cancel.Cancelled()) return base::Fail("install cancelled", base::ErrorKind::Cancelled);
  return base::Fail(
      fmt::format("model download failed: {}\nstderr: {}", run.failure->message, run.stderrText));
}

// Copies the handles under the lock and waits without it, since Install must take mu_ to finish.
// With no install running there is nothing to wait for, so a second call, as from the destructor,
// returns at once.
void Service::Close() {
  std::optional<base::CancelSource> cancel;
  std::shared_future<whisper::Status> done;
  {
    std::lock_guard lock(mu_);
    cancel = installCancel_;
    done = installDone_;
  }
  if (cancel)
    (void)cancel->Cancel(base::MakeError("install cancelled", base::ErrorKind::Cancelled));
  if (done.valid()) done.wait();
}

base::Result<std::string> Service::Transcribe(const base::CancelToken& cancel,
                                              const std::string& audioPath) {
  {
    // The lock covers only the state check, so transcriptions can overlap, each with an output
    // folder of its own.
    std::lock_guard lock(mu_);
    if (state_ != kStateReady)
      return base::Fail(
          fmt::format("whisper not ready (state={}); install the model first", state_));
  }
  std::string uv = TRY(resolveUV());
  std::string dir = TRY(makeTempDir());
  // Stands directly after the folder is made, so every return below removes it.
  RemoveOnExit cleanup(dir);

  UVRun run =
      runUV(uv,
            {"run", "--with", std::string(kPackage), "--with", "setuptools", "whisper", audioPath,
             "--model", model_, "--output_format", "txt", "--output_dir", dir, "--fp16", "False"},
            cancel);
  if (run.failure) {
    // Only the message is rewritten; the rest of the error is kept, so callers can still recognize
    // a cancellation.
    base::Error err = *run.failure;
    err.message = fmt::format("whisper failed: {}\nstderr: {}", err.message, run.stderrText);
    return base::Fail(std::move(err));
  }

  auto outputs = textOutputs(dir);
  if (outputs.empty()) return base::Fail(fmt::format("no transcription output found in {}", dir));
  auto text = base::ReadWholeFile(base::JoinPath(dir, outputs.front()));
  if (!text) return base::Wrap("reading whisper output", text.error());
  return std::string(base::TrimSpace(*text));
}

}  // namespace quorlane::whisper
