// The voice endpoints over loopback HTTP: the speech-to-text service with a
// stand-in uv, the recording's temporary file, and transcripts turned into
// tasks by a stand-in agent CLI.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/detach.hpp"
#include "server/server_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_uv.hpp"
#include "support/git_world.hpp"
#include "whisper/whisper.hpp"

namespace quorlane::server {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;

// A body with a single part and its closing boundary. The part claims audio/webm whatever the
// disposition, so the cases that vary the disposition test that header alone.
std::string form(const std::string& boundary, const std::string& disposition,
                 const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition +
         "\r\nContent-Type: audio/webm\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

std::string audioField(const std::string& data) {
  return form("vB", "form-data; name=\"audio\"; filename=\"note.webm\"", data);
}

// The boundary must stay the one audioField writes, or the well-formed requests would fail as
// broken forms.
constexpr const char* kFormType = "multipart/form-data; boundary=vB";

// Runs the voice routes with HOME and TMPDIR in directories of its own, so the agent CLI, uv, the
// model weights and the recordings are only what a test puts there.
class VoiceTest : public ServerTest {
 protected:
  void SetUp() override {
    // voiceAgentProgram looks at this path after HOME, so a CLI installed on the machine would
    // answer where a test expects none.
    if (fs::exists("/usr/local/bin/claude")) GTEST_SKIP() << "/usr/local/bin/claude exists here";
    fs::create_directories(home_.path() / ".local/bin");
    speech_ = std::make_shared<whisper::Service>(home_.File("data"));
    ServerTest::SetUp();
    // Only now: the store fixture keeps a template under the first TMPDIR.
    tmpEnv_.emplace("TMPDIR", tmp_.path().string());
  }
  void TearDown() override {
    ServerTest::TearDown();
    // A skipped SetUp returns before the service is made, and TearDown runs all the same, hence
    // the check.
    if (speech_) speech_->Close();
  }

  // The stand-in uv, and the weights when ready; then the start-up check.
  testutil::FakeUv& ReadySpeech(bool withWeights = true) {
    auto& uv = uv_.emplace(home_.File(".local/bin/uv"));
    if (withWeights) testutil::WriteFile(home_.path() / ".cache/whisper/base.pt", "weights");
    // Must come after the files are in place, because the check looks for them: with the weights
    // the state becomes "ready", without them "unavailable".
    speech_->Init();
    return uv;
  }

  std::vector<std::string> VoiceFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("voice-")) out.push_back(e.path().string());
    return out;
  }

  Reply Transcribe(const std::string& body, const std::string& type = kFormType) {
    return Send("POST", "/api/voice/transcribe", body, type);
  }

  testutil::TempDir home_{"quorlane-voice-home"};
  testutil::TempDir tmp_{"quorlane-voice-tmp"};
  // Declared after the directories because its value reads home_. Members go in reverse order, so
  // HOME is restored before the directory it names is removed.
  ScopedEnv homeEnv_{"HOME", home_.path().string()};
  // Optional because it is set only at the end of SetUp, while the other variables hold from
  // construction on.
  std::optional<ScopedEnv> tmpEnv_;
  ScopedEnv xdgEnv_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv pathEnv_{"PATH", "/usr/bin:/bin"};
  std::optional<testutil::FakeUv> uv_;
};

TEST_F(VoiceTest, TranscriptionRefusalsLeaveNoFileBehind) {
  // No test code has called Init yet, which is why the state is "unknown"; the last case below
  // relies on this too.
  EXPECT_EQ(Call("GET", "/api/voice/status").Json(), ojson::parse(R"({"state":"unknown"})"));
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"JSON body", R"({"audio":"x"})", "application/json", 400, "invalid multipart form"},
      {"another multipart type", audioField("x"), "multipart/mixed; boundary=vB", 400,
       "invalid multipart form"},
      {"no boundary", audioField("x"), "multipart/form-data", 400, "invalid multipart form"},
      {"cut before its end", audioField("x").substr(0, 80), kFormType, 400,
       "invalid multipart form"},
      {"a file field named file", form("vB", "form-data; name=\"file\"; filename=\"a.webm\"", "x"),
       kFormType, 400, "missing audio field"},
      {"audio as a plain value", form("vB", "form-data; name=\"audio\"", "x"), kFormType, 400,
       "missing audio field"},
      {"not ready", audioField("sound"), kFormType, 500,
       "transcription failed: whisper not ready (state=unknown); install the model first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Transcribe(c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Error(), c.error);
    // Only the "not ready" case gets as far as making a file, so there the empty list shows that
    // it was removed; in the others it shows that none was made.
    EXPECT_EQ(VoiceFiles(), std::vector<std::string>{});
  }
}

TEST_F(VoiceTest, RecordingIsStreamedToAPrivateFileAndTranscribed) {
  auto& uv = ReadySpeech();
  ASSERT_EQ(speech_->Status().State, "ready");
  uv.TranscriptText("  make the tests faster  ");
  uv.Hold(testutil::UvStep::Transcribe);
  // Larger than any other body the server takes.
  const std::string sound(70u << 20, 's');
  // Declared before the thread that writes it, so it is still there when the thread is joined.
  std::optional<Reply> answer;
  // The request needs its own thread: it does not return until the held step is released, which
  // happens further down in this one.
  std::jthread client([&] { answer = Transcribe(audioField(sound)); });
  // Let the client finish whatever an assertion below ends the test with.
  struct Releaser {
    const testutil::FakeUv& uv;
    // This object is declared after client and so destroyed before it. Without the release, a
    // failed assertion would leave the thread's destructor joining a request that never ends.
    ~Releaser() { uv.Release(testutil::UvStep::Transcribe); }
  } releaser{uv};

  // A sanitizer build under load takes a while over 70 MiB.
  ASSERT_TRUE(uv.WaitWaiting(1, 60s));
  auto files = VoiceFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(fs::path(files[0]).filename().string(), std::regex(R"(voice-[0-9]+\.webm)")))
      << files[0];
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The size is complete while the transcription waits, so the whole upload was on disk before uv
  // was started.
  EXPECT_EQ(static_cast<size_t>(info.st_size), sound.size());
  auto args = uv.Call(1).args;
  EXPECT_NE(std::find(args.begin(), args.end(), files[0]), args.end());
  uv.Release(testutil::UvStep::Transcribe);
  // The join comes before answer is read, since the client thread writes it.
  client.join();

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->Json(), ojson::parse(R"({"text":"make the tests faster"})"));
  EXPECT_EQ(VoiceFiles(), std::vector<std::string>{});

  // A failing transcription must remove its recording as well, which the last check of this test
  // covers.
  uv.Fail(testutil::UvStep::Transcribe, 3, "no such model");
  auto failed = Transcribe(audioField("x"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.Error().starts_with("transcription failed: whisper failed: ")) << failed.body;
  EXPECT_EQ(VoiceFiles(), std::vector<std::string>{});
}

TEST_F(VoiceTest, InstallAnswersAtOnceAndDownloadsInTheBackground) {
  auto& uv = ReadySpeech(false);
  ASSERT_EQ(speech_->Status().State, "unavailable");
  // Holding the download keeps the state at "installing" for as long as the checks below need it.
  uv.Hold(testutil::UvStep::Download);
  auto started = Call("POST", "/api/voice/install");
  EXPECT_EQ(started.status, 202);
  // The install starts on another thread, so the test waits until uv has been reached before it
  // asks for the status.
  ASSERT_TRUE(uv.WaitWaiting(1));
  // The status answers while the download runs.
  EXPECT_EQ(Call("GET", "/api/voice/status").Json(),
            ojson::parse(R"({"state":"installing","message":"downloading model weights"})"));
  uv.Release(testutil::UvStep::Download);
  ASSERT_TRUE(testutil::Eventually([&] { return speech_->Status().State == "ready"; },
                                   "the download to end"));
  EXPECT_EQ(Call("GET", "/api/voice/status").Json(),
            ojson::parse(R"({"state":"ready","message":"model=base"})"));

  auto again = Call("POST", "/api/voice/install");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.Json(), ojson::parse(R"({"state":"ready","message":"model=base"})"));
  // The install runs on a detached thread: once none runs, a second download
  // would have called uv.
  ASSERT_TRUE(testutil::Eventually([] { return base::DetachedRunning() == 0; },
                                   "the second install to return"));
  // The one call is the first download; an install that finds the service ready must return
  // without running uv.
  EXPECT_EQ(uv.Calls(), 1) << "a second download ran";
}

TEST_F(VoiceTest, TranscriptBecomesATask) {
  EXPECT_EQ(Call("POST", "/api/voice/task", R"({"text":"   "})").Error(), "empty transcription");
  EXPECT_EQ(Call("POST", "/api/voice/task", R"({"text":7})").Error(), "invalid JSON");
  EXPECT_EQ(Call("POST", "/api/voice/task", "nope").Error(), "invalid JSON");
  // None of the three refused requests may have created a task; the count at the end of the test
  // builds on this.
  EXPECT_EQ(TaskList().size(), 0u);

  // Opened before the first task is created, so that its event cannot be missed.
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  {
    SCOPED_TRACE("no agent CLI: the transcript as it came");
    // Neither place voiceAgentProgram checks holds a CLI, and the search path finds none either,
    // so the run fails and the transcript becomes the title, outer spaces included.
    auto r = Call("POST", "/api/voice/task", R"({"text":" Fix the flaky login test. "})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto t = r.Json();
    EXPECT_EQ(t["title"], " Fix the flaky login test. ");
    EXPECT_EQ(t["prompt"], "");
    EXPECT_EQ(t["repo_path"], "");
    EXPECT_EQ(t["status"], "queued");
    auto e = s.NextOf("task");
    ASSERT_TRUE(e);
    EXPECT_NE(e->data.find("Fix the flaky login test."), std::string::npos);
  }

  testutil::FakeClaude fake;
  fs::create_symlink(fake.Path(), home_.path() / ".local/bin/claude");
  {
    SCOPED_TRACE("the agent finds no task");
    fake.Step(testutil::fake_sh::Print({"VALID: no"}));
    auto r = Call("POST", "/api/voice/task", R"({"text":"uh, never mind"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.Error(),
              "Could not find a reasonable task in the recording. Try again with a clearer "
              "description of what you want done.");
  }
  {
    SCOPED_TRACE("the agent's title and prompt");
    // The empty string prints a blank line, which must survive as the paragraph break in the
    // prompt checked below.
    fake.Step(testutil::fake_sh::Print(
        {"VALID: yes", "TITLE: Speed up CI", "PROMPT: Cache the build.", "", "Then measure."}));
    auto r = Call("POST", "/api/voice/task", R"({"text":"make CI faster please"})");
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.Json()["title"], "Speed up CI");
    EXPECT_EQ(r.Json()["prompt"], "Cache the build.\n\nThen measure.");
  }
  // One task came from the bare transcript and one from the agent's answer; the 422 in between
  // added none.
  EXPECT_EQ(TaskList().size(), 2u);
}

TEST_F(VoiceTest, OpenReachesEveryStream) {
  // Two streams, so that an event delivered to only one of them would be noticed.
  EventStream a(port_), b(port_);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  auto r = Call("POST", "/api/voice/open");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), ojson::parse(R"({"status":"ok"})"));
  for (auto* s : {&a, &b}) {
    auto e = s->NextOf("voice-open");
    ASSERT_TRUE(e);
    // The event has no content of its own: the JSON null given to Broadcast arrives as the text
    // "null".
    EXPECT_EQ(e->data, "null");
  }
}

}  // namespace
}  // namespace quorlane::server
