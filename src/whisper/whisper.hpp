#pragma once

// Speech-to-text: the open-source whisper tool, run through the `uv` tool
// runner, which fetches the (pinned) package into its own cache on first use;
// the daemon never installs either itself. The service finds out at start-up
// whether transcription can work, downloads the model weights once on request
// and turns one audio file into text.

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace quorlane::whisper {

// The states of the service, as Status::State carries them.
inline constexpr std::string_view kStateUnknown = "unknown";          // made, not yet checked
inline constexpr std::string_view kStateChecking = "checking";        // start-up check running
inline constexpr std::string_view kStateUnavailable = "unavailable";  // no uv, or no weights
inline constexpr std::string_view kStateReady = "ready";              // transcription possible
inline constexpr std::string_view kStateInstalling = "installing";    // model download running
inline constexpr std::string_view kStateError = "error";              // the last download failed

// The model every transcription uses.
inline constexpr std::string_view kModel = "base";

// The state and its human-readable detail, as GET /api/voice/status and the
// install answer serve it.
struct Status {
  std::string State;
  std::string Message;
};

// {state, message}; message is left out when empty.
base::json::Value ToJson(const Status& s);

class Service;

namespace internal {

// Runs hook inside Init once it has set "checking" and before it looks for
// anything, on Init's thread and with no lock held: a test holds the check
// open with it.
void SetCheckHook(Service& s, std::function<void()> hook);

// Where the weights of model live: "<cache>/whisper/<model>.pt", the cache
// being xdgCacheHome when it is set and not empty, else "<home>/.cache".
// Without either it is "" (nothing can be found there).
std::string modelCachePath(std::optional<std::string_view> xdgCacheHome,
                           std::optional<std::string_view> home, std::string_view model);

}  // namespace internal

// One per daemon. Its one lock guards the state and is never held across a
// child process or a wait, so Status answers at once while a download or a
// transcription runs. Both child programs get this process's environment with
// ":/opt/homebrew/bin:/usr/local/bin" appended to PATH, run in a process group
// of their own, and end with their whole group when cancelled. Safe from any
// thread.
class Service {
 public:
  // Model "base", state "unknown", empty message; cannot fail. dataDir is the
  // daemon's data folder, kept as given.
  explicit Service(std::string dataDir);
  // Close: a running download is cancelled and waited for. Callers of
  // Install and Transcribe must have returned before the service goes.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start-up check, run once on a thread of its own; root is not
  // consulted and it never fails. From "unknown" it sets "checking", then
  // "unavailable" with the uv lookup's error text when no uv is found,
  // "unavailable" with "model not downloaded" when the weights file is
  // missing, else "ready" with "uv=<path> model=base". It changes only what
  // it set itself: when the state was not "unknown" at its start it does
  // nothing, and its result is dropped once an Install has moved the state
  // on from "checking".
  void Init(const base::CancelToken& root = {});

  // A copy of the state and message, read under the lock; never blocks on a
  // child.
  whisper::Status Status() const;

  // Downloads the model weights unless they are known to be ready; at most
  // one download runs. When one already runs, waits for it and shares its
  // outcome: success when it ended "ready", else "install failed: <its
  // message>". In "ready", returns success at once and nothing runs.
  // Otherwise sets "installing" with "downloading model weights" and runs
  // the download, which only Close can cancel; it ends "ready" with
  // "model=base", or "error" with the failure's text, which is returned:
  // the uv lookup's error, "install cancelled" (kind Cancelled) or "model
  // download failed: <exit>\nstderr: <standard error>".
  base::Status Install();

  // Cancels a running download, if any, and waits until it has ended (the
  // state is then "error" with "install cancelled"); returns at once when
  // none runs.
  void Close();

  // The transcript of the audio file at audioPath (absolute: the tool would
  // read a leading "-" as an option), without surrounding white space.
  // Refuses unless the state is "ready": "whisper not ready (state=<state>);
  // install the model first". The tool writes into a fresh folder
  // "whisper-out-*" in TMPDIR (else /tmp), removed on every path, and runs
  // under cancel, whose cause or deadline ends its process group. Other
  // errors: the uv lookup's, "creating temp dir: <cause>", "whisper failed:
  // <exit or cancel cause>\nstderr: <standard error>" (keeping the kind
  // Timeout or Cancelled), "no transcription output found in <folder>",
  // "reading whisper output: <cause>". The state never changes. Any number
  // may run at once.
  base::Result<std::string> Transcribe(const base::CancelToken& cancel,
                                       const std::string& audioPath);

 private:
  friend void internal::SetCheckHook(Service& s, std::function<void()> hook);

  // The uv program: the cached path, else the first of ~/.local/bin/uv,
  // /opt/homebrew/bin/uv and /usr/local/bin/uv that exists, else "uv" on
  // PATH. Only a found path is kept. Holds the lock throughout.
  base::Result<std::string> resolveUV();
  // Where the weights file should be, from this process's environment.
  std::string modelCachePath() const;
  base::Status downloadModel(const base::CancelToken& cancel);

  mutable std::mutex mu_;
  const std::string model_;
  const std::string dataDir_;
  std::string uvPath_;  // empty until found
  std::string state_;
  std::string message_;
  // Set while a download runs: what cancels it, and the state it ended in.
  std::optional<base::CancelSource> installCancel_;
  std::shared_future<whisper::Status> installDone_;
  std::function<void()> checkHook_;
};

}  // namespace quorlane::whisper
