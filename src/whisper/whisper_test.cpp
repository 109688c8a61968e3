#include "whisper/whisper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/fake_uv.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::whisper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeUv;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::UvStep;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The package expected after the first "--with" in both command lines, the download's and the
// transcription's. The build supplies the value as a macro.
constexpr std::string_view kPackage = QUORLANE_TEST_WHISPER_PACKAGE;
// Only the start of the lookup's error. What follows it is left open, and the start-up test merely
// asks that something does.
constexpr std::string_view kUVMissing = "uv not found; install it: ";
// SetUp looks for a real uv in both of these folders, so extending this list means extending the
// check there too.
constexpr std::string_view kTestPath = "/usr/bin:/bin";

// Ends a hold of the stand-in after testutil::kPatience unless Done came
// first: code that waits for a held child where it must not would otherwise
// hang the test.
class Rescue {
 public:
  Rescue(const FakeUv& uv, UvStep step)
      : watchdog_([this, &uv, step](std::stop_token stop) {
          // Nobody else can reach this mutex or condition variable. They only provide a sleep that
          // the stop token can cut short.
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          (void)cv.wait_for(lock, stop, testutil::kPatience, [] { return false; });
          // The predicate is constantly false, so the wait's result tells nothing. The token tells
          // whether Done ended the sleep or the time ran out.
          if (stop.stop_requested()) return;
          fired_ = true;
          uv.Release(step);
        }) {}
  // True when the hold had to be ended from here.
  bool Done() {
    // To be called once, since joining the thread a second time throws. After the join fired_ can
    // no longer change.
    watchdog_.request_stop();
    watchdog_.join();
    return fired_;
  }

 private:
  // Declared before the thread that writes it, so it exists when the thread starts and outlives it
  // on destruction, where the jthread stops and joins by itself.
  std::atomic<bool> fired_{false};
  std::jthread watchdog_;
};

// A temporary HOME and TMPDIR, no XDG_CACHE_HOME, and a PATH on which no uv
// can be found: the stand-in, when there is one, is the only uv.
class WhisperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* real : {"/opt/homebrew/bin/uv", "/usr/local/bin/uv", "/usr/bin/uv", "/bin/uv"})
      if (fs::exists(real)) GTEST_SKIP() << "a real uv is installed at " << real;
    // HOME and TMPDIR are made here. The data folder is only handed over as a name.
    fs::create_directories(home_);
    fs::create_directories(tmp_);
  }

  FakeUv& InstallUv() { return uv_.emplace(home_ + "/.local/bin/uv"); }
  std::string UvPath() const { return home_ + "/.local/bin/uv"; }
  // Where the service looks while XDG_CACHE_HOME is unset, for the model "base".
  std::string Weights() const { return home_ + "/.cache/whisper/base.pt"; }
  void PutWeights() const { testutil::WriteFile(Weights(), "fake weights\n"); }
  // The file name matters to the error texts: the transcript of "clip.webm" is expected as
  // "clip.txt".
  std::string Audio(std::string_view name = "clip.webm") const {
    std::string path = (root_.path() / name).string();
    testutil::WriteFile(path, "not really audio");
    return path;
  }
  // The transcription folders left in TMPDIR (the stand-in keeps its own
  // state there too).
  std::vector<std::string> TmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("whisper-out-")) names.push_back(name);
    }
    return names;
  }
  // The service after its start-up check.
  std::unique_ptr<Service> Started() {
    auto svc = std::make_unique<Service>(dataDir_);
    svc->Init();
    return svc;
  }
  std::string OutputDir(const testutil::FakeUvCall& call) const {
    // Stopping one short of the end keeps the read of the following argument in range, also for an
    // empty list. A download has no such flag and gives "".
    for (size_t i = 0; i + 1 < call.args.size(); ++i)
      if (call.args[i] == "--output_dir") return call.args[i + 1];
    return "";
  }

  // The order of these members matters: the paths derive from root_ and the environment settings
  // from the paths. Destruction goes the other way, so the folder goes last.
  TempDir root_{"quorlane-whisper"};
  std::string home_ = (root_.path() / "home").string();
  std::string tmp_ = (root_.path() / "tmp").string();
  std::string dataDir_ = (root_.path() / "data").string();
  ScopedEnv homeEnv_{"HOME", home_};
  ScopedEnv tmpEnv_{"TMPDIR", tmp_};
  ScopedEnv xdgEnv_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv pathEnv_{"PATH", std::string(kTestPath)};
  // Means nothing to the service. Finding it again in a child's environment shows that variables
  // are passed on unchanged.
  ScopedEnv probeEnv_{"QUORLANE_WHISPER_PROBE", "kept as it is"};
  // Empty until InstallUv, so a test that doesn't call it starts with no uv at all.
  std::optional<FakeUv> uv_;
};

std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  // The "=" must follow the key directly, so "PATH" does not match an entry such as "PATHS=x". The
  // size test comes first to keep that index in range. "PATH=" yields "", which stays distinct
  // from "<unset>".
  for (const auto& e : env)
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      return e.substr(key.size() + 1);
  return "<unset>";
}

TEST(WhisperStatusTest, JsonLeavesOutAnEmptyMessage) {
  struct Case {
    Status status;
    std::string json;
  } cases[] = {
      {{"ready", ""}, R"({"state":"ready"})"},
      {{"error", "install cancelled"}, R"({"state":"error","message":"install cancelled"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::Encode(ToJson(c.status)), c.json);
}

TEST(WhisperModelPathTest, CacheFolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> xdg, home;
    std::string_view model;
    std::string want;
  } cases[] = {
      {"/x/cache", "/h", "base", "/x/cache/whisper/base.pt"},
      {"", "/h", "base", "/h/.cache/whisper/base.pt"},  // empty counts as unset
      {std::nullopt, "/h", "base", "/h/.cache/whisper/base.pt"},
      {"/x/cache/", "/h", "small", "/x/cache/whisper/small.pt"},
      {std::nullopt, std::nullopt, "base", ""},
  };
  // The row "/x/cache/" must not yield a doubled slash, and the last row, with neither variable,
  // must yield an empty path instead of one relative to the working folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg.value_or("<unset>")));
    EXPECT_EQ(internal::modelCachePath(c.xdg, c.home, c.model), c.want);
  }
}

TEST_F(WhisperTest, StartUpCheckStates) {
  Service fresh(dataDir_);
  // Without Init a service stays "unknown", with no text.
  EXPECT_EQ(fresh.Status().State, "unknown");
  EXPECT_EQ(fresh.Status().Message, "");

  // No uv anywhere.
  auto svc = Started();
  EXPECT_EQ(svc->Status().State, "unavailable");
  EXPECT_THAT(svc->Status().Message, StartsWith(kUVMissing));
  EXPECT_GT(svc->Status().Message.size(), kUVMissing.size());

  // uv, but no weights for "base".
  auto& uv = InstallUv();
  // A new service is needed for every step, because Init does nothing once the state has left
  // "unknown".
  svc = Started();
  EXPECT_EQ(svc->Status().State, "unavailable");
  EXPECT_EQ(svc->Status().Message, "model not downloaded");

  // Both: ready, and the check ran no program.
  PutWeights();
  svc = Started();
  EXPECT_EQ(svc->Status().State, "ready");
  EXPECT_EQ(svc->Status().Message, "uv=" + UvPath() + " model=base");
  // The check only looks for files. Starting uv, even to ask for its version, would be counted
  // here.
  EXPECT_EQ(uv.Calls(), 0);
}

TEST_F(WhisperTest, WeightsAreLookedForWhereXdgCacheHomeSays) {
  InstallUv();
  const std::string xdgCache = (root_.path() / "xdg").string();
  testutil::WriteFile(xdgCache + "/whisper/base.pt", "fake weights\n");
  struct Case {
    std::optional<std::string> xdg;
    bool homeWeights;
    std::string want;
  } cases[] = {
      {xdgCache, false, "ready"},
      {xdgCache + "-empty", true, "unavailable"},  // the weights in ~/.cache do not count
      {"", true, "ready"},                         // set but empty: ~/.cache
      {std::nullopt, true, "ready"},
      {std::nullopt, false, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    std::error_code ec;
    // Takes away what an earlier row put there. The rows before the last leave weights under HOME,
    // and with those still present the last row would read "ready" instead of "unavailable".
    fs::remove(Weights(), ec);
    if (c.homeWeights) PutWeights();
    EXPECT_EQ(Started()->Status().State, c.want);
  }
}

TEST_F(WhisperTest, UvIsFoundInHomeBeforePath) {
  const std::string bin = (root_.path() / "bin").string();
  ScopedEnv path("PATH", bin + ":" + std::string(kTestPath));
  PutWeights();
  // The only uv at this point, so the lookup falls through the fixed places to PATH, and the
  // message must carry the full path found there.
  FakeUv onPath(bin + "/uv");
  EXPECT_EQ(Started()->Status().Message, "uv=" + bin + "/uv model=base");

  // Now both exist and the one under HOME must win. The service is made anew, since a found path
  // is kept for its lifetime.
  InstallUv();
  EXPECT_EQ(Started()->Status().Message, "uv=" + UvPath() + " model=base");
}

TEST_F(WhisperTest, InstallDownloadsOnceThenTranscribes) {
  auto& uv = InstallUv();
  auto svc = Started();
  ASSERT_EQ(svc->Status().Message, "model not downloaded");

  ASSERT_OK(svc->Install());
  EXPECT_EQ(svc->Status().State, "ready");
  // An install leaves "model=base", while the start-up check writes "uv=<path> model=base". Later
  // tests use this difference to tell which of the two wrote the state.
  EXPECT_EQ(svc->Status().Message, "model=base");
  EXPECT_TRUE(fs::exists(Weights()));
  ASSERT_EQ(uv.Calls(), 1);
  auto call = uv.Call(1);
  // The download is a Python one-liner that loads the model. The single quotes around base belong
  // to that program, as no shell takes part.
  EXPECT_THAT(call.args, ElementsAre("run", "--with", std::string(kPackage), "--with", "setuptools",
                                     "python", "-c", "import whisper; whisper.load_model('base')"));
  // The extra folders come after the inherited ones: "/usr/bin:/bin" becomes
  // "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin", so the user's own choice is found first.
  EXPECT_EQ(EnvValue(call.env, "PATH"),
            std::string(kTestPath) + ":/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(EnvValue(call.env, "QUORLANE_WHISPER_PROBE"), "kept as it is");
  EXPECT_EQ(EnvValue(call.env, "HOME"), home_);

  // Ready now: a second install runs nothing.
  ASSERT_OK(svc->Install());
  // Still the one call from the first install.
  EXPECT_EQ(uv.Calls(), 1);
  EXPECT_EQ(svc->Status().Message, "model=base");

  ASSERT_OK_AND_ASSIGN(auto text, svc->Transcribe({}, Audio()));
  EXPECT_EQ(text, "hello from the stand-in");
}

TEST_F(WhisperTest, InstallWhileReadyRunsNothing) {
  auto& uv = InstallUv();
  PutWeights();
  auto svc = Started();
  ASSERT_OK(svc->Install());
  EXPECT_EQ(uv.Calls(), 0);
  EXPECT_EQ(svc->Status().State, "ready");
  // The text of the start-up check is still there. A bare "model=base" would mean that Install had
  // gone through a download's steps.
  EXPECT_EQ(svc->Status().Message, "uv=" + UvPath() + " model=base");
}

TEST_F(WhisperTest, InstallWithoutUvFailsAndLooksAgainNextTime) {
  auto svc = Started();
  auto failed = svc->Install();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, StartsWith(kUVMissing));
  EXPECT_EQ(svc->Status().State, "error");
  // The status repeats the returned error word for word, so a client that only polls learns the
  // same cause.
  EXPECT_EQ(svc->Status().Message, failed.error().message);

  // uv installed meanwhile: found now, since a failed lookup keeps nothing.
  auto& uv = InstallUv();
  // The same service again: "error" does not bar a new attempt. The one call counted below belongs
  // to this attempt, as the first ended before any program ran.
  ASSERT_OK(svc->Install());
  EXPECT_EQ(svc->Status().Message, "model=base");
  EXPECT_EQ(uv.Calls(), 1);
}

TEST_F(WhisperTest, FailedDownloadKeepsStandardError) {
  auto& uv = InstallUv();
  uv.Fail(UvStep::Download, 3, "connection refused\n");
  auto svc = Started();
  auto failed = svc->Install();
  ASSERT_FALSE(failed);
  // Standard error is appended as it came, including its final line break.
  const std::string want = "model download failed: exit status 3\nstderr: connection refused\n";
  EXPECT_EQ(failed.error().message, want);
  EXPECT_EQ(svc->Status().State, "error");
  EXPECT_EQ(svc->Status().Message, want);
  EXPECT_FALSE(fs::exists(Weights()));
}

// The second caller arrives while the first download runs (the stand-in
// sleeps 2 s in a child) and shares its outcome.
TEST_F(WhisperTest, ConcurrentInstallsShareOneDownload) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing download" : "good download");
    FakeUv uv(UvPath());
    std::error_code ec;
    // The good round leaves weights behind. With them the failing round would start as "ready" and
    // its installs would return without a download.
    fs::remove_all(home_ + "/.cache", ec);
    uv.Delay(UvStep::Download, 2000ms);
    if (fails) uv.Fail(UvStep::Download, 1, "disk full\n");
    auto svc = Started();

    base::Status first;
    std::jthread a([&] { first = svc->Install(); });
    // From here on the first download is known to be running, so the second call can't overtake it
    // and become the one that downloads.
    ASSERT_TRUE(uv.WaitWaiting(1));
    base::Status second = svc->Install();
    // first is written on the other thread and may be read only after this join.
    a.join();

    EXPECT_EQ(uv.Calls(), 1);
    if (!fails) {
      EXPECT_OK(first);
      EXPECT_OK(second);
      EXPECT_EQ(svc->Status().Message, "model=base");
    } else {
      const std::string want = "model download failed: exit status 1\nstderr: disk full\n";
      ASSERT_FALSE(first);
      ASSERT_FALSE(second);
      EXPECT_EQ(first.error().message, want);
      // Only the caller that waited gets the prefix: "install failed: model download failed: exit
      // status 1" and so on. The one that ran the download gets the bare text.
      EXPECT_EQ(second.error().message, "install failed: " + want);
      EXPECT_EQ(svc->Status().State, "error");
    }
  }
}

TEST_F(WhisperTest, StatusAndTranscribeAnswerDuringAnInstall) {
  auto& uv = InstallUv();
  uv.Hold(UvStep::Download);
  auto svc = Started();
  base::Status installed;
  std::jthread a([&] { installed = svc->Install(); });
  ASSERT_TRUE(uv.WaitWaiting(1));

  Rescue rescue(uv, UvStep::Download);
  Status during = svc->Status();
  auto refused = svc->Transcribe({}, Audio());
  // False means that both calls came back while the download was still held.
  EXPECT_FALSE(rescue.Done()) << "Status or Transcribe waited for the download";
  EXPECT_EQ(during.State, "installing");
  EXPECT_EQ(during.Message, "downloading model weights");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "whisper not ready (state=installing); install the model first");

  // The watchdog has been stopped by Done, so nothing else would end the hold, and the join below
  // would wait for good.
  uv.Release(UvStep::Download);
  a.join();
  EXPECT_OK(installed);
  EXPECT_EQ(uv.Calls(), 1);  // the refused transcription ran nothing
}

TEST_F(WhisperTest, CloseEndsTheDownloadAndItsChildren) {
  auto& uv = InstallUv();
  uv.Hold(UvStep::Download);
  auto svc = Started();
  base::Status installed;
  std::jthread a([&] { installed = svc->Install(); });
  ASSERT_TRUE(uv.WaitWaiting(1));
  auto call = uv.Call(1);
  ASSERT_TRUE(call.child.has_value());

  Rescue rescue(uv, UvStep::Download);
  svc->Close();
  // Close has waited for the end: the outcome is already in place.
  Status after = svc->Status();
  EXPECT_FALSE(rescue.Done()) << "the held download was not ended by Close";
  EXPECT_EQ(after.State, "error");
  EXPECT_EQ(after.Message, "install cancelled");
  a.join();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "install cancelled");
  // The kind is checked besides the text, since callers can tell a cancellation from a failure by
  // it.
  EXPECT_TRUE(installed.error().Is(base::ErrorKind::Cancelled));
  EXPECT_TRUE(testutil::GoneOrZombie(call.pid));
  EXPECT_TRUE(testutil::GoneOrZombie(*call.child));
  EXPECT_FALSE(fs::exists(Weights()));
}

TEST_F(WhisperTest, TranscribeRefusesUnlessReady) {
  auto& uv = InstallUv();
  // Init is not called on this one, which keeps it "unknown".
  Service unknown(dataDir_);
  auto unavailable = Started();
  uv.Fail(UvStep::Download, 1, "no\n");
  auto failed = Started();
  // Without weights the service starts "unavailable", so this really downloads, fails and leaves
  // "error".
  ASSERT_FALSE(failed->Install());

  struct Case {
    Service* svc;
    std::string state;
  } cases[] = {{&unknown, "unknown"}, {unavailable.get(), "unavailable"}, {failed.get(), "error"}};
  for (const auto& c : cases) {
    auto refused = c.svc->Transcribe({}, Audio());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "whisper not ready (state=" + c.state + "); install the model first");
  }
  EXPECT_EQ(uv.Calls(), 1);  // only the failed download
}

TEST_F(WhisperTest, TranscribeRunsWhisperInAFolderItRemoves) {
  auto& uv = InstallUv();
  PutWeights();
  auto svc = Started();
  // With two dots, cutting at the first gives "memo" and at the last "memo.v2", so finding the
  // transcript must not depend on a name with a single dot.
  const std::string audio = Audio("memo.v2.webm");
  ASSERT_OK_AND_ASSIGN(auto text, svc->Transcribe({}, audio));
  EXPECT_EQ(text, "hello from the stand-in");

  ASSERT_EQ(uv.Calls(), 1);
  auto call = uv.Call(1);
  // The folder's name is new for each run, so it is read back from the recorded call and then used
  // in the expected arguments.
  const std::string out = OutputDir(call);
  EXPECT_THAT(out, StartsWith(tmp_ + "/whisper-out-"));
  EXPECT_THAT(call.args, ElementsAre("run", "--with", std::string(kPackage), "--with", "setuptools",
                                     "whisper", audio, "--model", "base", "--output_format", "txt",
                                     "--output_dir", out, "--fp16", "False"));
  EXPECT_EQ(EnvValue(call.env, "PATH"),
            std::string(kTestPath) + ":/opt/homebrew/bin:/usr/local/bin");
  EXPECT_THAT(TmpEntries(), ::testing::IsEmpty());
}

TEST_F(WhisperTest, TranscribeFailures) {
  PutWeights();
  struct Case {
    std::string name;
    std::function<void(const FakeUv&)> knob;
    // A function, because the folder named in the message is known only after the run.
    std::function<std::string(const std::string& out)> want;
  } cases[] = {
      {"whisper fails", [](const FakeUv& uv) { uv.Fail(UvStep::Transcribe, 2, "bad audio\n"); },
       [](const std::string&) { return "whisper failed: exit status 2\nstderr: bad audio\n"; }},
      {"no output", [](const FakeUv& uv) { uv.NoOutput(); },
       [](const std::string& out) { return "no transcription output found in " + out; }},
      {"unreadable output", [](const FakeUv& uv) { uv.UnreadableOutput(); },
       [](const std::string& out) {
         return "reading whisper output: read " + out + "/clip.txt: is a directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUv uv(UvPath());
    c.knob(uv);
    auto svc = Started();
    auto failed = svc->Transcribe({}, Audio());
    ASSERT_FALSE(failed);
    ASSERT_EQ(uv.Calls(), 1);
    EXPECT_EQ(failed.error().message, c.want(OutputDir(uv.Call(1))));
    // A failed transcription says nothing about the model, so the service stays usable.
    EXPECT_EQ(svc->Status().State, "ready");
    EXPECT_THAT(TmpEntries(), ::testing::IsEmpty());
  }
}

// The caller's limit or cancellation ends the stand-in and its child.
TEST_F(WhisperTest, TranscribeEndsWithTheCallersCancellation) {
  PutWeights();
  struct Case {
    std::string name;
    bool deadline;
    std::string want;
    base::ErrorKind kind;
  } cases[] = {
      {"deadline", true, "whisper failed: deadline exceeded\nstderr: ", base::ErrorKind::Timeout},
      {"cancelled", false,
       "whisper failed: client went away\nstderr: ", base::ErrorKind::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUv uv(UvPath());
    // Held without a release, so only the token can end the run within the patience of Rescue.
    uv.Hold(UvStep::Transcribe);
    auto svc = Started();
    std::optional<base::CancelSource> cancel;
    if (c.deadline)
      cancel.emplace(std::chrono::steady_clock::now() + 300ms);
    else
      cancel.emplace();
    Rescue rescue(uv, UvStep::Transcribe);
    std::jthread canceller([&] {
      if (!c.deadline && uv.WaitWaiting(1))
        (void)cancel->Cancel(base::MakeError("client went away", base::ErrorKind::Cancelled));
    });
    auto failed = svc->Transcribe(cancel->Token(), Audio());
    EXPECT_FALSE(rescue.Done()) << "the transcription outlived its cancellation";
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.want);
    EXPECT_TRUE(failed.error().Is(c.kind));
    auto call = uv.Call(1);
    EXPECT_TRUE(testutil::GoneOrZombie(call.pid));
    if (call.child) {
      EXPECT_TRUE(testutil::GoneOrZombie(*call.child));
    }
    EXPECT_THAT(TmpEntries(), ::testing::IsEmpty());
  }
}

TEST_F(WhisperTest, TranscriptionsRunSideBySide) {
  auto& uv = InstallUv();
  uv.Hold(UvStep::Transcribe);
  PutWeights();
  auto svc = Started();
  base::Result<std::string> a, b;
  {
    // The inner block joins both threads at its end, which must happen before a and b are read.
    std::jthread ta([&] { a = svc->Transcribe({}, Audio("a.webm")); });
    std::jthread tb([&] { b = svc->Transcribe({}, Audio("b.webm")); });
    Rescue rescue(uv, UvStep::Transcribe);
    // Both are held at once: neither waits for the other.
    EXPECT_TRUE(uv.WaitWaiting(1));
    // A second one waiting while the first is still held is possible only if the service doesn't
    // queue them.
    EXPECT_TRUE(uv.WaitWaiting(2));
    Status during = svc->Status();
    EXPECT_FALSE(rescue.Done()) << "the transcriptions ran one after the other";
    EXPECT_EQ(during.State, "ready");
    // Must come before the block ends, since the threads' destructors join and both runs are still
    // held.
    uv.Release(UvStep::Transcribe);
  }
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, "hello from the stand-in");
  EXPECT_EQ(*b, "hello from the stand-in");
  // With a shared folder, one run could pick up or remove the other's transcript.
  EXPECT_NE(OutputDir(uv.Call(1)), OutputDir(uv.Call(2)));
  EXPECT_THAT(TmpEntries(), ::testing::IsEmpty());
}

// Holds Init between setting "checking" and its look for uv and weights.
class HeldCheck {
 public:
  explicit HeldCheck(Service& svc) {
    // The hook keeps a pointer to this object, and it must be set before the thread below calls
    // Init.
    internal::SetCheckHook(svc, [this] {
      entered_.set_value();
      letGo_.get_future().wait();
    });
    init_ = std::jthread([&svc] { svc.Init(); });
    // Returns once the state is "checking". The service must be new: from any state but "unknown"
    // Init skips the hook, and this would wait for good.
    entered_.get_future().wait();
  }
  ~HeldCheck() {
    // A failed ASSERT leaves the test early. Without this the hook would stay blocked and the join
    // of init_ would not end.
    if (!finished_) Finish();
  }
  // Lets the check finish and waits for Init to return.
  void Finish() {
    // Lets the destructor know there is nothing left to do, as setting the promise twice throws.
    finished_ = true;
    letGo_.set_value();
    init_.join();
  }

 private:
  bool finished_ = false;
  // Declared before init_, so both promises outlive the thread that uses them.
  std::promise<void> entered_, letGo_;
  std::jthread init_;
};

TEST_F(WhisperTest, InstallDuringTheCheckKeepsItsOutcome) {
  auto& uv = InstallUv();
  Service svc(dataDir_);
  HeldCheck check(svc);
  EXPECT_EQ(svc.Status().State, "checking");
  EXPECT_EQ(svc.Status().Message, "");

  // "checking" does not hold an install back: it downloads and ends "ready" while the check is
  // still stopped.
  ASSERT_OK(svc.Install());
  check.Finish();
  // The check would now find the weights and write its own "ready" text.
  EXPECT_EQ(svc.Status().State, "ready");
  EXPECT_EQ(svc.Status().Message, "model=base");
  EXPECT_EQ(uv.Calls(), 1);
}

TEST_F(WhisperTest, CheckEndingMidInstallKeepsSingleFlight) {
  auto& uv = InstallUv();
  uv.Delay(UvStep::Download, 2000ms);
  Service svc(dataDir_);
  HeldCheck check(svc);
  base::Status first;
  std::jthread a([&] { first = svc.Install(); });
  ASSERT_TRUE(uv.WaitWaiting(1));

  // Falls within the 2 s of the download. The check's own result, "unavailable", has to be dropped
  // because the state is no longer "checking".
  check.Finish();
  // The check saw no weights; the download that runs must not be hidden.
  EXPECT_EQ(svc.Status().State, "installing");
  EXPECT_EQ(svc.Status().Message, "downloading model weights");
  base::Status second = svc.Install();  // joins the running download
  a.join();
  EXPECT_OK(first);
  EXPECT_OK(second);
  // Had the check overwritten "installing", the second Install could have started a download of
  // its own and this would be 2.
  EXPECT_EQ(uv.Calls(), 1);
  EXPECT_EQ(svc.Status().Message, "model=base");
}

TEST_F(WhisperTest, InitAfterAnInstallBeganChangesNothing) {
  auto& uv = InstallUv();
  uv.Hold(UvStep::Download);
  Service svc(dataDir_);
  base::Status installed;
  std::jthread a([&] { installed = svc.Install(); });
  ASSERT_TRUE(uv.WaitWaiting(1));
  // Runs on this thread and returns while the download is held, so it neither waits for it nor
  // replaces its state.
  svc.Init();
  EXPECT_EQ(svc.Status().State, "installing");
  EXPECT_EQ(svc.Status().Message, "downloading model weights");
  uv.Release(UvStep::Download);
  a.join();
  EXPECT_OK(installed);
  EXPECT_EQ(svc.Status().Message, "model=base");
}

}  // namespace
}  // namespace quorlane::whisper
