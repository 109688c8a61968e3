/*
 * Runs retention sweeps against a real SQLite store, real files in a temporary folder and a clock
 * that moves only when told, then compares the files left, the stored video paths and the exact
 * log text. The fixture makes rows through the store and back-dates them over a second connection,
 * because the age of a row decides its fate. A scripted store wraps the real one to fail or to
 * request a stop in the middle of a sweep. Tests of the repeating loop run it on a second thread,
 * wait for its first log line, then request the stop and join before reading the final log.
 */
#include "retention/retention.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/time.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"

namespace quorlane::retention {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testutil::WriteFile;
using namespace std::chrono;

// Noon UTC on 10 March 2026; with the default 30-day window the cut-off falls at noon on 8
// February.
const base::Clock::time_point kNow = sys_days{2026y / March / 10} + hours{12};

// The result goes straight into created_at, so it must be in the form the sweep parses. Days,
// hours and minutes all convert to seconds without loss.
std::string ago(std::chrono::seconds d) {
  return base::FormatStamp(kNow - d);
}
// One minute past the default window: 8 February, 11:59. It must stay below kNow, since ago reads
// kNow while these constants are being initialised.
const std::string kOld = ago(days{30} + minutes{1});
// One hour short of the default window: 8 February, 13:00.
const std::string kYoung = ago(days{29} + hours{23});

// A second connection to the store's file, for what the store has no call
// for: back-dating a capture and emptying tables between cases.
class RawDb {
 public:
  // A constructor cannot use the ASSERT macros, which return, so a failed open is recorded as a
  // non-fatal failure.
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    // The store has its own connection to the same file; waiting up to five seconds for its lock
    // avoids an immediate busy error.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // A copy would close the same handle twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    // SQLite allocates the message, so SQLite must free it; freeing null does nothing.
    sqlite3_free(err);
  }

  // Binds the stamp as a parameter, so a test can store any text, even one that is no date.
  void SetCreatedAt(int64_t captureID, const std::string& createdAt) {
    sqlite3_stmt* stmt = nullptr;
    const char* sql = "UPDATE captures SET created_at = ? WHERE id = ?";
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      // A failed prepare leaves stmt null, so there is nothing to finalize on this path.
      return;
    }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(stmt, 1, createdAt.data(), static_cast<int>(createdAt.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, captureID);
    // An UPDATE yields no rows, so success is SQLITE_DONE rather than SQLITE_ROW.
    if (sqlite3_step(stmt) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    // An open statement would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A data folder beside a real store and a log file, and pruners on a clock
// that stands at kNow.
class Pruning : public ::testing::Test {
 protected:
  void SetUp() override {
    // Real paths, so messages can be compared with the paths built here.
    data = fs::canonical(dir.path()) / "data";
    fs::create_directories(data / "captures");
    ASSERT_OK_AND_ASSIGN(st, store::Store::Open(dir.File("quorlane.db")));
    // Opened after the store, whose migrations create the tables the raw statements touch.
    raw = std::make_unique<RawDb>(dir.File("quorlane.db"));
    ASSERT_OK_AND_ASSIGN(auto t, st->CreateTask("t", "p", "", "medium", "", "queued"));
    task = t.ID;
    logPath = dir.File("quorlane.log");
    logger = log::New(logPath, false);
  }

  // Without a narrow store the pruner gets an adapter that refers to st, so it must not outlive
  // the fixture. The clock is passed by reference too, so advancing it affects pruners already
  // built.
  std::unique_ptr<Pruner> pruner(std::unique_ptr<Store> narrow = nullptr) {
    return New(narrow ? std::move(narrow) : Adapt(*st), data.string(), logger, clock);
  }

  // Takes a row through the store's own create and finish calls, then overwrites its creation
  // time. The path is stored as given, even when empty or outside the captures folder.
  int64_t capture(const std::string& videoPath, const std::string& createdAt) {
    auto c = st->CreateCapture(task, 0, "human", "screen", "video");
    EXPECT_OK(c);
    // EXPECT_OK does not end the function, so a failed create must return before c is
    // dereferenced.
    if (!c) return 0;
    EXPECT_OK(st->FinishCapture(c->ID, videoPath, "words", 3.5));
    raw->SetCreatedAt(c->ID, createdAt);
    return c->ID;
  }

  std::string videoPathOf(int64_t id) {
    auto c = st->GetCapture(id);
    EXPECT_OK(c);
    // The question mark differs from both a cleared path and the paths the tests build, so a
    // failed read cannot pass for a cleared row.
    return c ? c->VideoPath : "?";
  }

  // The log's lines without their local-time prefix: "[INFO] text".
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    // The prefix is 20 characters wide; dropping it keeps the comparisons free of the real time of
    // day.
    for (const auto& line : testutil::ReadLines(logPath)) out.push_back(line.substr(20));
    return out;
  }

  // Everything under the data folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      // fs::relative resolves links, so a link is listed under its target's name: captures/8
      // pointing to captures/archive shows as a second captures/archive. The iterator does not
      // enter linked folders, so a file behind one is listed once.
      out.push_back(fs::relative(e.path(), data).string());
    }
    // Directory order is unspecified, and lists taken before and after a sweep are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Back to an empty captures folder, table and log, keeping the store (its
  // migrations are the slow part of a fresh one).
  void reset() {
    // The task row survives, so the stored task id stays valid for new captures. Folder numbers in
    // the tests are plain names and need not match capture ids.
    fs::remove_all(data);
    fs::create_directories(data / "captures");
    WriteFile(logPath, "");
    raw->Exec("DELETE FROM captures");
    raw->Exec("DELETE FROM settings");
  }

  // The assertion ends this helper, not the calling test.
  void setDays(const std::string& value) {
    ASSERT_OK(st->SetSetting(std::string(kRetentionDaysKey), value));
  }

  std::string root() const { return (data / "captures").string(); }

  // Declared first and so destroyed last: the store, the raw connection and the logger are
  // released before the folder goes.
  testutil::TempDir dir;
  testutil::FakeClock clock{kNow};
  fs::path data;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<RawDb> raw;
  int64_t task = 0;
  std::string logPath;
  std::shared_ptr<log::Logger> logger;
};

// Files and rows are counted apart because they can differ: a missing file gives 0 files and 1
// row, a failed clear gives 1 file and 0 rows.
std::string pruned(int64_t files, int64_t bytes, int64_t rows, int64_t days = 30) {
  return fmt::format(
      "[INFO] capture retention: pruned {} video file(s) ({} bytes) across {} capture row(s) "
      "older than {} day(s); keyframes and transcripts kept",
      files, bytes, rows, days);
}

std::string nothing(int64_t scanned, int64_t days = 30) {
  return fmt::format(
      "[INFO] capture retention: nothing to prune (window {} day(s), {} capture row(s) scanned)",
      days, scanned);
}

// Quotes the path as stored, untidy parts included, where the warnings with {abs} show the cleaned
// one.
constexpr const char* kOutside =
    "[WARN] capture retention: capture {id} video_path \"{path}\" is outside {root}, refusing to "
    "delete";

// One row of the table. The removed file and the cleared flag are separate expectations, since a
// video that is already gone still gets its row cleared.
struct PathCase {
  const char* name;
  // Builds the files under the data folder d and returns the video path.
  std::function<std::string(const fs::path& d)> setup;
  std::string createdAt;
  std::string removed;  // the file deleted, relative to the data folder; "" for none
  int64_t bytes;        // its size
  bool cleared;         // the row's path is cleared
  std::string warn;     // the warning with {id}, {path}, {abs} and {root}; "" for none
};

TEST_F(Pruning, OneCaptureEach) {
  const std::vector<PathCase> cases = {
      {"old video deleted, keyframes kept",
       [](const fs::path& d) {
         // Ten bytes, the size the summary must report; the frame beside it must survive.
         WriteFile(d / "captures/1/video.mp4", "0123456789");
         WriteFile(d / "captures/1/frame-001.png", "png");
         return (d / "captures/1/video.mp4").string();
       },
       kOld, "captures/1/video.mp4", 10, true, ""},
      {"young video kept",
       [](const fs::path& d) {
         WriteFile(d / "captures/1/video.mp4", "0123456789");
         return (d / "captures/1/video.mp4").string();
       },
       kYoung, "", 0, false, ""},
      {"created exactly at the cut-off",
       [](const fs::path& d) {
         // An age of exactly 30 days is kept: a video must be strictly older than the window.
         WriteFile(d / "captures/1/video.mp4", "0123456789");
         return (d / "captures/1/video.mp4").string();
       },
       ago(days{30}), "", 0, false, ""},
      {"missing file: row cleared",
       [](const fs::path& d) { return (d / "captures/1/gone.mp4").string(); }, kOld, "", 0, true,
       ""},
      {"missing folder: row cleared",
       [](const fs::path& d) { return (d / "captures/none/gone.mp4").string(); }, kOld, "", 0, true,
       ""},
      {"untidy path inside the root",
       [](const fs::path& d) {
         // Cleans to captures/2/video.mp4. The folder x does not exist, so the path works only
         // once it has been cleaned as text.
         WriteFile(d / "captures/2/video.mp4", "01234");
         return (d / "captures//2/./x/../video.mp4").string();
       },
       kOld, "captures/2/video.mp4", 5, true, ""},
      {"folder link that stays inside captures",
       [](const fs::path& d) {
         // Both the link and its target lie inside the root, so the file behind the link is
         // deleted while the link stays.
         WriteFile(d / "captures/archive/video.mp4", "0123");
         fs::create_directory_symlink(d / "captures/archive", d / "captures/8");
         return (d / "captures/8/video.mp4").string();
       },
       kOld, "captures/archive/video.mp4", 4, true, ""},
      {"link to a file inside the root",
       [](const fs::path& d) {
         WriteFile(d / "captures/1/real.mp4", "x");
         // Here the last part of the path is itself the link. It is judged as a link, not by its
         // target, so neither is deleted although both are inside the root.
         fs::create_symlink(d / "captures/1/real.mp4", d / "captures/1/video.mp4");
         return (d / "captures/1/video.mp4").string();
       },
       kOld, "", 0, false,
       "[WARN] capture retention: capture {id} video_path {abs} is not a regular file (mode "
       "Lrwxrwxrwx), refusing to delete"},
      {"a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "captures/1/video.mp4");
         // Sets the mode regardless of the umask, because the warning spells it out as drwxr-xr-x.
         chmod((d / "captures/1/video.mp4").c_str(), 0755);
         return (d / "captures/1/video.mp4").string();
       },
       kOld, "", 0, false,
       "[WARN] capture retention: capture {id} video_path {abs} is not a regular file (mode "
       "drwxr-xr-x), refusing to delete"},
      {"a pipe",
       [](const fs::path& d) {
         fs::create_directories(d / "captures/1");
         mkfifo((d / "captures/1/video.mp4").c_str(), 0600);
         // The umask can trim the mode given to mkfifo; chmod fixes it at 0640, shown as
         // rw-r-----.
         chmod((d / "captures/1/video.mp4").c_str(), 0640);
         return (d / "captures/1/video.mp4").string();
       },
       kOld, "", 0, false,
       "[WARN] capture retention: capture {id} video_path {abs} is not a regular file (mode "
       "prw-r-----), refusing to delete"},
      {"a file elsewhere in the data folder",
       [](const fs::path& d) {
         WriteFile(d / "elsewhere.mp4", "x");
         return (d / "elsewhere.mp4").string();
       },
       kOld, "", 0, false, kOutside},
      {"leaving the root through ..",
       [](const fs::path& d) {
         // The first .. cancels 1 and the second cancels captures, leaving away.mp4 in the data
         // folder.
         WriteFile(d / "away.mp4", "x");
         return (d / "captures/1/../../away.mp4").string();
       },
       kOld, "", 0, false, kOutside},
      {"a sibling whose name starts like the root",
       [](const fs::path& d) {
         // A bare text prefix test would accept captures-old; the root must match as a whole
         // folder name.
         WriteFile(d / "captures-old/video.mp4", "x");
         return (d / "captures-old/video.mp4").string();
       },
       kOld, "", 0, false, kOutside},
      {"the root itself", [](const fs::path& d) { return (d / "captures/").string(); }, kOld, "", 0,
       false, kOutside},
      {"a blank path", [](const fs::path&) { return std::string(" \t"); }, kOld, "", 0, false,
       "[WARN] capture retention: capture {id} video_path \" \\t\" is outside {root}, refusing to "
       "delete"},
      {"a folder link inside captures pointing elsewhere",
       [](const fs::path& d) {
         WriteFile(d / "private/video.mp4", "secret");
         // As text, captures/7/video.mp4 is inside the root; only resolving the link shows that it
         // leads to private.
         fs::create_directory_symlink(d / "private", d / "captures/7");
         return (d / "captures/7/video.mp4").string();
       },
       kOld, "", 0, false, kOutside},
      {"a path through a file",
       [](const fs::path& d) {
         // A regular file used as a folder gives "not a directory", which is not the same as a
         // missing file, so the row keeps its path.
         WriteFile(d / "captures/1/video.mp4", "x");
         return (d / "captures/1/video.mp4/inner").string();
       },
       kOld, "", 0, false,
       "[WARN] capture retention: capture {id}: stat {abs}: lstat {abs}: not a directory"},
      {"unparseable created_at",
       [](const fs::path& d) {
         WriteFile(d / "captures/1/video.mp4", "x");
         return (d / "captures/1/video.mp4").string();
       },
       "last tuesday", "", 0, false,
       "[WARN] capture retention: capture {id} has unparseable created_at \"last tuesday\", "
       "skipping: "},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before setup, which writes into the folder this empties.
    reset();
    std::string path = c.setup(data);
    // Taken after setup and before the sweep, so any difference later is the sweep's doing.
    std::vector<std::string> before = files();
    int64_t id = capture(path, c.createdAt);

    auto res = pruner()->SweepOnce();
    // A refused capture is a warning, not a failure of the sweep, so the status is good even for
    // the refusal cases.
    ASSERT_OK(res.status);
    EXPECT_EQ(res.deleted, c.removed.empty() ? 0 : 1);
    EXPECT_EQ(videoPathOf(id), c.cleared ? "" : path);

    // Exactly the one file is gone; links, targets and keyframes are not.
    if (!c.removed.empty()) std::erase(before, c.removed);
    EXPECT_EQ(files(), before);

    // A refused or young capture changes nothing, so the summary reports nothing to prune with one
    // row scanned.
    std::string summary = (c.cleared || !c.removed.empty())
                              ? pruned(c.removed.empty() ? 0 : 1, c.bytes, c.cleared ? 1 : 0)
                              : nothing(1);
    auto lines = logLines();
    if (c.warn.empty()) {
      EXPECT_THAT(lines, ElementsAre(summary));
      continue;
    }
    // The template comes from the table at run time, hence fmt::runtime. Named arguments a
    // template does not use are ignored, so one call serves them all.
    std::string want = fmt::format(fmt::runtime(c.warn), fmt::arg("id", id), fmt::arg("path", path),
                                   fmt::arg("abs", fs::path(path).lexically_normal().string()),
                                   fmt::arg("root", root()));
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared, because the unparseable date case ends with the parser's own
    // message.
    EXPECT_THAT(lines[0], StartsWith(want));
    EXPECT_EQ(lines[1], summary);
  }
}

TEST_F(Pruning, SeveralCapturesInOneSweep) {
  WriteFile(data / "captures/1/video.mp4", "aaaa");
  WriteFile(data / "captures/2/video.mp4", "bbbbbbb");
  WriteFile(data / "captures/3/video.mp4", "young");
  int64_t a = capture((data / "captures/1/video.mp4").string(), kOld);
  int64_t b = capture((data / "captures/2/video.mp4").string(), ago(days{400}));
  int64_t gone = capture((data / "captures/9/video.mp4").string(), kOld);
  int64_t young = capture((data / "captures/3/video.mp4").string(), kYoung);
  int64_t screenshot = capture("", kOld);

  auto res = pruner()->SweepOnce();
  ASSERT_OK(res.status);
  EXPECT_EQ(res.deleted, 2);
  EXPECT_EQ(videoPathOf(a), "");
  EXPECT_EQ(videoPathOf(b), "");
  EXPECT_EQ(videoPathOf(gone), "");
  EXPECT_NE(videoPathOf(young), "");
  EXPECT_EQ(videoPathOf(screenshot), "");
  // Two files of 4 and 7 bytes make 11; the third row is the one whose file was already missing.
  EXPECT_THAT(logLines(), ElementsAre(pruned(2, 11, 3)));
  // The rest of each row stays.
  auto row = st->GetCapture(a);
  ASSERT_OK(row);
  EXPECT_EQ(row->Transcript, "words");
  EXPECT_EQ(row->Status, "ready");

  // The next sweep finds nothing; captures without a video count as scanned.
  auto again = pruner()->SweepOnce();
  EXPECT_EQ(again.deleted, 0);
  EXPECT_EQ(logLines().back(), nothing(5));
}

TEST_F(Pruning, EachSweepReadsTheClock) {
  WriteFile(data / "captures/1/video.mp4", "young");
  int64_t id = capture((data / "captures/1/video.mp4").string(), kYoung);
  auto p = pruner();
  ASSERT_OK(p->SweepOnce().status);
  EXPECT_NE(videoPathOf(id), "");

  // The same pruner two hours later: the video has passed the window.
  clock.Advance(hours{2});
  auto res = p->SweepOnce();
  ASSERT_OK(res.status);
  EXPECT_EQ(res.deleted, 1);
  EXPECT_EQ(videoPathOf(id), "");
  EXPECT_THAT(logLines(), ElementsAre(nothing(1), pruned(1, 5, 1)));
}

// The two videos are 8 and 4 bytes long, so the byte total tells which went: 12 for a 7-day
// window, 4 for the default of 30. Text that is not a whole number, or does not fit in 64 bits,
// falls back to 30 with a warning, while zero and negative values switch pruning off.
TEST_F(Pruning, WindowSetting) {
  struct Case {
    const char* value;  // nullptr: no setting stored
    int64_t days;       // the window used; 0 or less: disabled
    std::string warn;
  };
  const std::vector<Case> cases = {
      {nullptr, 30, ""},
      {" 7 ", 7, ""},
      {"+7", 7, ""},
      {"seven", 30,
       "[WARN] capture retention: capture_retention_days=\"seven\" is not an integer, using "
       "default 30"},
      {"7.5", 30,
       "[WARN] capture retention: capture_retention_days=\"7.5\" is not an integer, using "
       "default 30"},
      {"", 30,
       "[WARN] capture retention: capture_retention_days=\"\" is not an integer, using default "
       "30"},
      {"99999999999999999999", 30,
       "[WARN] capture retention: capture_retention_days=\"99999999999999999999\" is not an "
       "integer, using default 30"},
      {"0", 0, ""},
      {"-5", -5, ""},
      // Far longer than any clock can reach back: nothing is old enough.
      {"9223372036854775807", 9223372036854775807, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    reset();
    // With nullptr the settings table stays empty after reset, which differs from storing an empty
    // string: that one draws a warning.
    if (c.value) setDays(c.value);
    // One video 8 days old, one 31 days old.
    WriteFile(data / "captures/1/video.mp4", "12345678");
    WriteFile(data / "captures/2/video.mp4", "1234");
    int64_t eight = capture((data / "captures/1/video.mp4").string(), ago(days{8}));
    int64_t old = capture((data / "captures/2/video.mp4").string(), ago(days{31}));

    auto res = pruner()->SweepOnce();
    ASSERT_OK(res.status);

    std::vector<std::string> want;
    if (!c.warn.empty()) want.push_back(c.warn);
    if (c.days <= 0) {
      want.push_back(fmt::format(
          "[INFO] capture retention: disabled (capture_retention_days={}), keeping every "
          "capture video",
          c.days));
      EXPECT_EQ(res.deleted, 0);
      EXPECT_NE(videoPathOf(old), "");
    } else if (c.days == 7) {
      want.push_back(pruned(2, 12, 2, 7));
      EXPECT_EQ(res.deleted, 2);
      EXPECT_EQ(videoPathOf(eight), "");
    } else if (c.days == 30) {
      want.push_back(pruned(1, 4, 1));
      EXPECT_EQ(res.deleted, 1);
      EXPECT_EQ(videoPathOf(old), "");
      EXPECT_NE(videoPathOf(eight), "");
    } else {
      // A count of nanoseconds in 64 bits spans about 106,751 days, so this window cannot be
      // converted directly; the sweep must still scan both rows and find neither old.
      want.push_back(nothing(2, c.days));
      EXPECT_EQ(res.deleted, 0);
    }
    EXPECT_EQ(logLines(), want);
  }
}

// A narrow store over the real one that can fail or cancel on demand.
class Scripted : public Store {
 public:
  // The switches have to be set before the object is moved into a pruner, which then owns it.
  explicit Scripted(store::Store& s) : s_(s) {}
  std::optional<std::string> GetSetting(const std::string& key) override {
    return s_.GetSetting(key);
  }
  base::Result<std::vector<domain::Capture>> ListCaptures(int64_t taskID) override {
    if (failList) return base::Fail("database is locked");
    return s_.ListCaptures(taskID);
  }
  base::Status SetCaptureVideoPath(int64_t id, const std::string& videoPath) override {
    // Runs before the write, and the write still follows, so a stop requested here lets the
    // current row be cleared.
    if (onClear) onClear();
    if (failClear) return base::Fail("disk I/O error");
    return s_.SetCaptureVideoPath(id, videoPath);
  }

  bool failList = false;
  bool failClear = false;
  std::function<void()> onClear;

 private:
  store::Store& s_;
};

TEST_F(Pruning, FailedListingEndsTheSweep) {
  auto narrow = std::make_unique<Scripted>(*st);
  narrow->failList = true;
  auto p = pruner(std::move(narrow));
  // SweepOnce returns the failure without logging it; the warning further down comes from Start.
  auto res = p->SweepOnce();
  ASSERT_FALSE(res.status.has_value());
  EXPECT_EQ(res.status.error().message, "list captures: database is locked");
  EXPECT_TRUE(logLines().empty());

  // Start logs the failed sweep, and goes on until stopped.
  std::stop_source stop;
  std::jthread t([&] { p->Start(stop.get_token()); });
  EXPECT_TRUE(testutil::Eventually([&] { return !logLines().empty(); }, "the first sweep's line"));
  // The interval is still 24 hours, so the loop is waiting after one failed sweep, and exactly one
  // warning is expected after the join.
  stop.request_stop();
  t.join();
  EXPECT_THAT(logLines(),
              ElementsAre("[WARN] capture retention: sweep failed: list captures: database is "
                          "locked"));
}

TEST_F(Pruning, FailedClearKeepsGoing) {
  WriteFile(data / "captures/1/video.mp4", "123");
  WriteFile(data / "captures/2/video.mp4", "45");
  // The listing is newest first, so this 40-day-old capture is handled before the 50-day-old one
  // and its warning is the first line.
  int64_t first = capture((data / "captures/1/video.mp4").string(), ago(days{40}));
  capture((data / "captures/2/video.mp4").string(), ago(days{50}));
  auto narrow = std::make_unique<Scripted>(*st);
  narrow->failClear = true;
  auto res = pruner(std::move(narrow))->SweepOnce();
  ASSERT_OK(res.status);
  EXPECT_EQ(res.deleted, 2);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("[WARN] capture retention: capture {}: clear video_path: disk "
                                  "I/O error",
                                  first));
  // Both files were removed before their rows failed to clear: 3 plus 2 bytes, and no rows.
  EXPECT_EQ(lines[2], pruned(2, 5, 0));
}

TEST_F(Pruning, CancellationStopsBeforeTheNextCapture) {
  WriteFile(data / "captures/1/video.mp4", "123");
  WriteFile(data / "captures/2/video.mp4", "45");
  int64_t newer = capture((data / "captures/1/video.mp4").string(), ago(days{40}));
  int64_t older = capture((data / "captures/2/video.mp4").string(), ago(days{50}));
  std::stop_source stop;
  auto narrow = std::make_unique<Scripted>(*st);
  // The stop arrives while the newer capture is being cleared. That capture is completed, and the
  // check before the older one ends the sweep with one deletion.
  narrow->onClear = [&] { stop.request_stop(); };
  auto res = pruner(std::move(narrow))->SweepOnce(stop.get_token());
  ASSERT_FALSE(res.status.has_value());
  EXPECT_TRUE(res.status.error().Is(base::ErrorKind::Cancelled));
  EXPECT_EQ(res.deleted, 1);
  EXPECT_EQ(videoPathOf(newer), "");
  EXPECT_NE(videoPathOf(older), "");
  EXPECT_TRUE(fs::exists(data / "captures/2/video.mp4"));
  // A cancelled sweep writes no summary, even though it deleted a file.
  EXPECT_TRUE(logLines().empty());

  // Start under a stop already requested: the cancelled sweep logs nothing.
  pruner()->Start(stop.get_token());
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(fs::exists(data / "captures/2/video.mp4"));
}

TEST_F(Pruning, StartSweepsAtOnceThenOnEveryTick) {
  auto p = pruner();
  // Set before the thread starts, as Start reads the field on that thread without a lock.
  p->Interval = 20ms;
  std::stop_source stop;
  std::jthread t([&] { p->Start(stop.get_token()); });
  // The first sweep comes at once; later ones on the ticks. Deleting a video
  // after the first sweep shows a later sweep reads the captures afresh.
  EXPECT_TRUE(testutil::Eventually([&] { return !logLines().empty(); }, "the first sweep's line"));
  // The file is written before its row exists; otherwise a tick in between could find the row
  // without a file, clear it and spoil the count of one file.
  WriteFile(data / "captures/1/video.mp4", "123");
  capture((data / "captures/1/video.mp4").string(), kOld);
  EXPECT_TRUE(testutil::Eventually([&] { return !fs::exists(data / "captures/1/video.mp4"); },
                                   "a later sweep to delete the video"));
  stop.request_stop();
  // The video disappears before the summary is logged; the join lets that sweep finish, so its
  // line can be looked up below.
  t.join();
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), nothing(0));
  EXPECT_FALSE(fs::exists(data / "captures/1/video.mp4"));
  // The number of ticks depends on timing, so the line is searched for rather than expected at a
  // fixed position.
  EXPECT_NE(std::find(lines.begin(), lines.end(), pruned(1, 3, 1)), lines.end());
}

TEST_F(Pruning, StopEndsALongWait) {
  auto p = pruner();  // 24 hours between sweeps
  std::stop_source stop;
  std::jthread t([&] { p->Start(stop.get_token()); });
  EXPECT_TRUE(testutil::Eventually([&] { return !logLines().empty(); }, "the first sweep's line"));
  stop.request_stop();
  t.join();  // returns only if the wait saw the stop
  EXPECT_THAT(logLines(), ElementsAre(nothing(0)));
}

// Works on text alone: none of these paths has to exist. A match returns the cleaned path; the
// root itself, blank paths and anything outside give nullopt. A name such as ..v.mp4 merely begins
// with dots and is not a step to the parent.
TEST(Retention, WithinRoot) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/d/captures/1/v.mp4", "/d/captures/1/v.mp4"},
      {"/d/captures/v.mp4", "/d/captures/v.mp4"},
      {"/d/captures/1/../v.mp4", "/d/captures/v.mp4"},
      {"/d/captures/..v.mp4", "/d/captures/..v.mp4"},
      {"/d/captures", std::nullopt},
      {"/d/captures/.", std::nullopt},
      {"/d/captures/..", std::nullopt},
      {"/d/captures/../captures2/v", std::nullopt},
      {"/d/capturesX/v", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WithinRoot("/d/captures", c.path), c.want);
  }
  // A relative path is taken against the working folder.
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(WithinRoot(cwd, "a/b.mp4"), cwd + "/a/b.mp4");
  EXPECT_EQ(CapturesRoot("data"), cwd + "/data/captures");
  // An absolute data folder ignores the working folder, and its trailing slash leaves no double
  // slash behind.
  EXPECT_EQ(CapturesRoot("/x/y/"), "/x/y/captures");
}

}  // namespace
}  // namespace quorlane::retention
