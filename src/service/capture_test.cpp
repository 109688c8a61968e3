// The capture service over a real store, with its folders in a temporary
// data folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/service.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::service {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

class CaptureServiceTest : public storetest::StoreTest {
 protected:
  // The base SetUp goes first, as store_ is used below. The path is made canonical because the
  // tests compare paths as text and a temporary folder may be reached through a link.
  void SetUp() override {
    StoreTest::SetUp();
    data_ = fs::canonical(data_dir_.path()).string() + "/data";
    // One store serves as both the task and the capture repository, and no logger is given.
    svc_ = std::make_unique<CaptureService>(*store_, *store_, data_);
  }

  // Repeats the service's folder layout by hand, so a change of layout there shows up as a failing
  // test.
  std::string CaptureDir(int64_t task, int64_t capture) {
    return data_ + "/captures/task-" + std::to_string(task) + "/capture-" + std::to_string(capture);
  }

  testutil::TempDir data_dir_;
  std::string data_;
  std::unique_ptr<CaptureService> svc_;
};

// Null when the error carries no ValidationError.
const ValidationError* validation(const base::Error& e) {
  return e.As<ValidationError>();
}

// All rows but the last are wrong in more than one way, and the expected error shows which check
// ran first: task 999 with "robot" and "film" fails on the initiator. "Human" and "Video" show
// that case matters.
TEST_F(CaptureServiceTest, CreateChecksInitiatorThenModeThenTask) {
  int64_t task = MustCreateTask("t");
  struct Case {
    int64_t task;
    std::string initiator, mode;
    ErrorKind kind;
    std::string field, text;
  };
  const Case cases[] = {
      {999, "robot", "film", ErrorKind::Validation, "initiator",
       "initiator must be human or agent"},
      {999, "Human", "video", ErrorKind::Validation, "initiator",
       "initiator must be human or agent"},
      {999, "agent", "film", ErrorKind::Validation, "mode", "mode must be screenshot or video"},
      {999, "agent", "Video", ErrorKind::Validation, "mode", "mode must be screenshot or video"},
      {999, "agent", "video", ErrorKind::NotFound, "", "task not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initiator + "/" + c.mode);
    auto r = svc_->Create(c.task, 0, c.initiator, "the page", c.mode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind));
    EXPECT_EQ(r.error().message, c.text);
    // NotFound has no field to compare, so the last row leaves it empty.
    if (!c.field.empty()) {
      ASSERT_NE(validation(r.error()), nullptr);
      EXPECT_EQ(validation(r.error())->Field, c.field);
    }
  }
  // Task 0 lists the captures of all tasks, so an empty list shows that no refused call stored a
  // row.
  ASSERT_OK_AND_ASSIGN(auto all, svc_->List(0));
  EXPECT_TRUE(all.empty());
  EXPECT_FALSE(fs::exists(data_ + "/captures/task-999"));

  ASSERT_OK_AND_ASSIGN(auto c, svc_->Create(task, 77, "human", "the page", "screenshot"));
  EXPECT_EQ(c.Status, "processing");
  EXPECT_EQ(c.RequestID, 77);  // stored without looking for the request
  EXPECT_EQ(c.TargetDesc, "the page");
  const std::string dir = data_ + "/captures/task-" + std::to_string(task);
  ASSERT_TRUE(fs::is_directory(dir));
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(CaptureServiceTest, CreateIgnoresAFolderItCannotMake) {
  int64_t task = MustCreateTask("t");
  // With a plain file at captures, no task folder can be made below it; the row must still be
  // stored.
  testutil::WriteFile(data_ + "/captures", "a file where the folder goes");
  ASSERT_OK_AND_ASSIGN(auto c, svc_->Create(task, 0, "agent", "", "video"));
  EXPECT_EQ(c.TaskID, task);
}

TEST_F(CaptureServiceTest, KeyframesAreTheImagesOfTheFolderInNameOrder) {
  int64_t task = MustCreateTask("t");
  ASSERT_OK_AND_ASSIGN(auto c, svc_->Create(task, 0, "human", "", "video"));
  ASSERT_OK_AND_ASSIGN(auto bare, svc_->Get(c.ID));
  EXPECT_TRUE(bare.Keyframes.empty());  // no folder yet

  const std::string dir = CaptureDir(task, c.ID);
  // Four names must drop out: c.PNG for its case, d.gif for its type, png for want of a dot and
  // h.png.txt for its last ending.
  for (const char* name :
       {"b.png", "a.jpg", "c.PNG", "d.gif", "f.webp", "g.jpeg", "png", ".png", "h.png.txt"}) {
    testutil::WriteFile(dir + "/" + name, "x");
  }
  fs::create_directories(dir + "/e.png");
  fs::create_symlink(dir + "/b.png", dir + "/i.png");  // a link to a file counts
  fs::create_symlink(dir + "/e.png", dir + "/j.png");  // a link to a folder is no folder itself
  // In byte order the dot sorts before the letters, so ".png" leads. e.png is absent because it is
  // a folder.
  const std::vector<std::string> want = {dir + "/.png",   dir + "/a.jpg",  dir + "/b.png",
                                         dir + "/f.webp", dir + "/g.jpeg", dir + "/i.png",
                                         dir + "/j.png"};
  ASSERT_OK_AND_ASSIGN(auto got, svc_->Get(c.ID));
  EXPECT_EQ(got.Keyframes, want);
  ASSERT_OK_AND_ASSIGN(auto list, svc_->List(task));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Keyframes, want);
  // Never stored: the store reads none.
  ASSERT_OK_AND_ASSIGN(auto raw, store_->GetCapture(c.ID));
  EXPECT_TRUE(raw.Keyframes.empty());
}

TEST_F(CaptureServiceTest, ListIsNewestFirstAndFiltersByTask) {
  int64_t a = MustCreateTask("a");
  int64_t b = MustCreateTask("b");
  ASSERT_OK_AND_ASSIGN(auto c1, svc_->Create(a, 0, "human", "1", "video"));
  // Steps the clock so that the creation times differ and newest first has one answer.
  clock_.Advance(std::chrono::seconds{1});
  ASSERT_OK_AND_ASSIGN(auto c2, svc_->Create(b, 0, "human", "2", "video"));
  clock_.Advance(std::chrono::seconds{1});
  ASSERT_OK_AND_ASSIGN(auto c3, svc_->Create(a, 0, "human", "3", "video"));
  auto ids = [](const std::vector<domain::Capture>& l) {
    std::vector<int64_t> out;
    for (const auto& c : l) out.push_back(c.ID);
    return out;
  };
  ASSERT_OK_AND_ASSIGN(auto all, svc_->List(0));
  EXPECT_EQ(ids(all), (std::vector<int64_t>{c3.ID, c2.ID, c1.ID}));
  // A negative task id filters no more than 0 does.
  ASSERT_OK_AND_ASSIGN(auto neg, svc_->List(-1));
  EXPECT_EQ(ids(neg), ids(all));
  ASSERT_OK_AND_ASSIGN(auto ofA, svc_->List(a));
  EXPECT_EQ(ids(ofA), (std::vector<int64_t>{c3.ID, c1.ID}));
}

TEST_F(CaptureServiceTest, FinishNotesAndFail) {
  int64_t task = MustCreateTask("t");
  ASSERT_OK_AND_ASSIGN(auto c, svc_->Create(task, 0, "agent", "", "video"));

  // Fail is left out: the service passes it to the store without looking the capture up first.
  for (auto st : {svc_->Finish(999, "", "", 1), svc_->SetNotes(999, "n")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::NotFound));
    EXPECT_EQ(st.error().message, "capture not found");
  }

  EXPECT_OK(svc_->Fail(c.ID));
  ASSERT_OK_AND_ASSIGN(auto failed, svc_->Get(c.ID));
  EXPECT_EQ(failed.Status, "failed");
  // A finish overwrites, also on a failed capture.
  EXPECT_OK(svc_->Finish(c.ID, "/x/one.mp4", "first", 1.5));
  // Only the second finish may show below, with the status ready although the capture had failed.
  EXPECT_OK(svc_->Finish(c.ID, "/x/two.mp4", "second", 2.25));
  EXPECT_OK(svc_->SetNotes(c.ID, "old"));
  EXPECT_OK(svc_->SetNotes(c.ID, "new"));
  ASSERT_OK_AND_ASSIGN(auto done, svc_->Get(c.ID));
  EXPECT_EQ(done.Status, "ready");
  EXPECT_EQ(done.VideoPath, "/x/two.mp4");
  EXPECT_EQ(done.Transcript, "second");
  // 2.25 has an exact binary form, so plain equality can be used.
  EXPECT_EQ(done.DurationSec, 2.25);
  EXPECT_EQ(done.Notes, "new");
}

TEST_F(CaptureServiceTest, AcceptableVideoPaths) {
  const std::string root = data_ + "/captures";
  const std::string outside = fs::canonical(data_dir_.path()).string() + "/elsewhere";
  testutil::WriteFile(root + "/task-1/clip.mp4", "v");
  testutil::WriteFile(outside + "/clip.mp4", "v");
  fs::create_directories(root + "/task-1/folder.mp4");
  // A link is refused even though its target is a good clip inside the root.
  fs::create_symlink(root + "/task-1/clip.mp4", root + "/task-1/link.mp4");
  // Below this link a path reads as inside the root while the file lies elsewhere.
  fs::create_symlink(outside, root + "/task-1/out");
  EXPECT_EQ(svc_->CapturesRoot(), root);
  struct Case {
    std::string path;
    bool ok;
  };
  // The ".." in the second row leads back inside and is accepted: the path is judged by where it
  // ends up.
  const Case cases[] = {
      {root + "/task-1/clip.mp4", true},
      {root + "/task-1/../task-1/clip.mp4", true},
      {root + "/task-1/link.mp4", false},
      {root + "/task-1/folder.mp4", false},
      {root + "/task-1/missing.mp4", false},
      {root + "/task-1/out/clip.mp4", false},
      {outside + "/clip.mp4", false},
      {root + "/../elsewhere/clip.mp4", false},
      {root, false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svc_->AcceptableVideoPath(c.path), c.ok) << c.path;
  }
}

}  // namespace
}  // namespace quorlane::service
