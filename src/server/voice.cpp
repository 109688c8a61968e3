// The voice endpoints: speech-to-text, and a transcript turned into a task
// by the agent CLI.

#include "server/voice.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/detach.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/process_scope.hpp"
#include "base/text.hpp"
#include "server/impl.hpp"
#include "server/multipart.hpp"
#include "whisper/whisper.hpp"

namespace quorlane::server::internal {
namespace {

// An unset variable reads as empty text, because building a std::string from a null pointer is
// undefined. Callers therefore cannot tell unset from empty: without HOME, voiceAgentProgram looks
// at "/.local/bin/claude".
std::string envOr(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// The line must already be known to start with prefix, as substr throws when the prefix is longer
// than the line. "TITLE:  Speed up CI" gives "Speed up CI", a view into the caller's text.
std::string_view afterPrefix(std::string_view line, std::string_view prefix) {
  return base::TrimSpace(line.substr(prefix.size()));
}

}  // namespace

// The paths are looked at on each call, so a CLI installed while the server runs is found by the
// next request without a restart.
std::string voiceAgentProgram() {
  for (std::string candidate :
       {envOr("HOME") + "/.local/bin/claude", std::string("/usr/local/bin/claude")}) {
    if (base::PathExists(candidate)) return candidate;
  }
  return "claude";
}

// The answer format asked for here is what parseClaudeOutput reads: the three line prefixes and
// the exact word "no" must change in both places together. The transcript is a format argument, so
// braces in it are not taken as placeholders.
std::string taskParserPrompt(std::string_view transcript) {
  return fmt::format(
      "You are a task parser for a software-engineering task manager. You are given the "
      "transcription of a voice note. Decide whether it describes a reasonable task and, if it "
      "does, extract a title and a prompt for it.\n"
      "\n"
      "Voice transcription: \"{}\"\n"
      "\n"
      "It is NOT a reasonable task when it is silence, gibberish, off-topic conversation, too "
      "vague to act on, or not a software or work task. In those cases answer with exactly this "
      "line and nothing else:\n"
      "VALID: no\n"
      "\n"
      "Otherwise answer in exactly this format, with no markdown and no extra text, one item per "
      "line:\n"
      "VALID: yes\n"
      "TITLE: <concise task title, under 80 chars>\n"
      "PROMPT: <detailed instructions for an AI agent to complete the task>\n",
      transcript);
}

// Walks the output line by line, and PROMPT: switches from looking for fields to collecting text.
// "TITLE: Speed up CI", "PROMPT: Cache the build.", "", "Then measure." gives that title and the
// prompt "Cache the build.\n\nThen measure.". The collected lines are views into output and are
// copied only when joined at the end.
StructuredTask parseClaudeOutput(std::string_view output, std::string_view fallbackTitle) {
  std::string title;
  std::vector<std::string_view> prompt;
  bool inPrompt = false;
  // Trimming the whole output first keeps its closing newline from adding an empty last line to
  // the prompt.
  std::string_view rest = base::TrimSpace(output);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    // Once the prompt has begun, a line starting with VALID: or TITLE: is part of its text and no
    // longer a field.
    if (!inPrompt && line.starts_with("VALID:")) {
      if (afterPrefix(line, "VALID:") == "no") return StructuredTask{"", "", false};
    } else if (!inPrompt && line.starts_with("TITLE:")) {
      title = std::string(afterPrefix(line, "TITLE:"));
    } else if (line.starts_with("PROMPT:")) {
      std::string_view first = afterPrefix(line, "PROMPT:");
      // When PROMPT: stands alone on its line, nothing is kept for it, so the prompt starts with
      // the next line and not with a blank one.
      if (!first.empty()) prompt.push_back(first);
      inPrompt = true;
    } else if (inPrompt) {
      prompt.push_back(line);
    }
    // This must come before the step to the next line: npos + 1 wraps to 0, so nothing would be
    // removed and the last line would be read forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  StructuredTask out;
  // Output with none of the expected lines still yields a task: the fallback title, an empty
  // prompt and Found left at true.
  out.Title = title.empty() ? std::string(fallbackTitle) : title;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (i > 0) out.Prompt += '\n';
    out.Prompt += prompt[i];
  }
  return out;
}

StructuredTask structureWithClaude(const base::CancelToken& ctx, const std::string& transcript,
                                   const std::shared_ptr<log::Logger>& logger) {
  base::ProcessScope agent;
  base::Command cmd;
  cmd.scope = &agent;
  // The prompt is a single argument, so the quotes and newlines in it need no escaping.
  cmd.argv = {voiceAgentProgram(), "--print", "-p", taskParserPrompt(transcript)};
  std::vector<std::string> env = base::CurrentEnvironment();
  base::SetEnv(env, "PATH", envOr("PATH") + ":/usr/local/bin:" + envOr("HOME") + "/.local/bin");
  cmd.env = std::move(env);
  if (auto deadline = ctx.Deadline()) {
    // The cast drops fractions, so 0.4 ms left becomes 0, and a deadline already past gives a
    // negative number. Both are raised to 1 ms below.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Zero would mean no limit at all.
    cmd.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  auto result = base::RunProcess(cmd, ctx.StopToken());
  // Done before the result is looked at, so that a run that failed or timed out is cleaned up
  // after as well.
  if (const int left = agent.End(); left > 0)
    log::Info(logger, "voice: ended {} process(es) the agent left running", left);
  // Found stays true here, so handleVoiceTask creates a task from the bare transcript instead of
  // answering 422.
  if (!result || !result->Success()) return StructuredTask{transcript, "", true};
  return parseClaudeOutput(result->stdout_data, transcript);
}

}  // namespace quorlane::server::internal

// ---------------------------------------------------------------------------
// The voice endpoints.

namespace quorlane::server {
namespace {

using internal::serviceError;
using internal::writeError;
using internal::writeJSON;
using internal::writeStatus;

// Counted from the end of the upload, since handleTranscribe sets the deadline only after the form
// has been read.
constexpr auto kTranscribeLimit = std::chrono::seconds(120);
constexpr auto kStructureLimit = std::chrono::seconds(30);
constexpr std::string_view kNoTaskMessage =
    "Could not find a reasonable task in the recording. Try again with a clearer description of "
    "what you want done.";

// The recording's file: "voice-<digits>.webm" in TMPDIR (else /tmp), made
// exclusively and readable only by us; removed when the object goes.
class VoiceFile {
 public:
  VoiceFile() = default;
  // With a copy, two objects would hold one path, and the first to go would remove the file under
  // the other.
  VoiceFile(const VoiceFile&) = delete;
  VoiceFile& operator=(const VoiceFile&) = delete;
  ~VoiceFile() {
    fd_.Reset();
    // An empty path means Create never succeeded, so there is nothing to remove.
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  // The members are set only on success. Call it at most once per object: a second call would
  // overwrite the first path, and that file would stay behind.
  bool Create() {
    auto made = base::CreateTempFile("voice-", ".webm");
    if (!made) return false;
    fd_ = std::move(made->fd);
    path_ = std::move(made->path);
    return true;
  }

  bool Write(std::string_view data) { return base::WriteAll(fd_.Get(), data); }

  // Gives up the descriptor but keeps the path, so the file can still be read by name and the
  // destructor still removes it.
  void Close() { fd_.Reset(); }
  const std::string& Path() const { return path_; }

 private:
  base::Fd fd_;
  std::string path_;
};

}  // namespace

void Server::Impl::registerVoiceRoutes() {
  add("GET", "/api/voice/status", &Impl::handleVoiceStatus);
  add("POST", "/api/voice/install", &Impl::handleVoiceInstall);
  add("POST", "/api/voice/transcribe", &Impl::handleTranscribe);
  add("POST", "/api/voice/task", &Impl::handleVoiceTask);
  add("POST", "/api/voice/open", &Impl::handleVoiceOpen);
}

void Server::Impl::handleVoiceStatus(Exchange& x) {
  writeJSON(x.res, 200, whisper::ToJson(speech_->Status()));
}

void Server::Impl::handleVoiceInstall(Exchange& x) {
  // The thread holds its own copies of the two pointers and not this, since the install may go on
  // long after the answer. A failure is only logged; the caller follows progress through the
  // status route.
  base::Detach([speech = speech_, logger = logger_] {
    if (auto done = speech->Install(); !done)
      logger->Errorf("whisper install failed: {}", done.error().message);
  });
  writeJSON(x.res, 202, whisper::ToJson(speech_->Status()));
}

void Server::Impl::handleTranscribe(Exchange& x) {
  auto media = internal::parseMediaType(requestContentType(x.req));
  auto boundary = media ? internal::mediaParam(media->second, "boundary") : std::nullopt;
  if (!media || media->first != "multipart/form-data" || !boundary || boundary->empty())
    return writeError(x.res, 400, "invalid multipart form");

  // The first file field "audio" goes to the file as it arrives; every
  // other part is read and dropped.
  VoiceFile file;
  bool found = false, inAudio = false, createFailed = false, writeFailed = false;
  internal::MultipartReader form(*boundary);
  form.OnPart = [&](const internal::PartHeader& h) {
    // Only a part with a non-empty file name counts, so a plain value named "audio" ends as a
    // missing field. found is never reset, which keeps a second audio file from calling Create
    // again.
    inAudio = !found && h.Name == "audio" && h.FileName && !h.FileName->empty();
    if (!inAudio) return true;
    found = true;
    // A failure is only noted here, and the answer is chosen after the read. found is already set,
    // so the caller gets the 500 and not "missing audio field".
    createFailed = !file.Create();
    return true;
  };
  form.OnData = [&](std::string_view d) {
    if (inAudio && !createFailed && !writeFailed) writeFailed = !file.Write(d);
    return true;
  };
  form.OnPartEnd = [&] { inAudio = false; };
  bool whole = readStreamed(x.req, [&](std::string_view d) { return form.Feed(d); });
  // A broken form is reported before anything else, even if the audio part itself arrived whole.
  // Whichever return is taken from here on, the destructor of file removes the recording.
  if (!whole || !form.Done()) return writeError(x.res, 400, "invalid multipart form");
  if (!found) return writeError(x.res, 400, "missing audio field");
  if (createFailed) return writeError(x.res, 500, "failed to create temp file");
  if (writeFailed) return writeError(x.res, 500, "failed to write audio");
  file.Close();

  base::LinkedCancel limit(x.ctx, std::chrono::steady_clock::now() + kTranscribeLimit);
  auto text = speech_->Transcribe(limit.Token(), file.Path());
  if (!text) return writeError(x.res, 500, "transcription failed: " + text.error().message);
  base::json::Value v = base::json::Value::object();
  v["text"] = *text;
  writeJSON(x.res, 200, v);
}

void Server::Impl::handleVoiceTask(Exchange& x) {
  auto b = body(x);
  if (!b) return;
  std::string text;
  if (!b->Text("text", text)) return writeError(x.res, 400, "invalid JSON");
  // Only the check uses the trimmed text; the transcript goes on with its outer spaces, which show
  // in the title when the agent gives none.
  if (base::TrimSpace(text).empty()) return writeError(x.res, 400, "empty transcription");
  base::LinkedCancel limit(x.ctx, std::chrono::steady_clock::now() + kStructureLimit);
  auto structured = internal::structureWithClaude(limit.Token(), text, logger_);
  if (!structured.Found) return writeError(x.res, 422, kNoTaskMessage);
  service::CreateTaskInput in;
  in.Title = structured.Title;
  in.Prompt = structured.Prompt;
  auto task = taskSvc_->CreateTask(in);
  if (!task) return serviceError(x.res, task.error());
  // Sent by the handler itself, and only once the task exists, so a refused recording causes no
  // event.
  broadcastTasks();
  writeJSON(x.res, 201, domain::ToJson(*task));
}

void Server::Impl::handleVoiceOpen(Exchange& x) {
  hub_->Broadcast("voice-open", base::json::Value(nullptr));
  writeStatus(x.res, 200, "ok");
}

}  // namespace quorlane::server
