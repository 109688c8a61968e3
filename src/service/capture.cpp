/*
 * Runs the life of a task's captures: rows go to the capture repository, files lie in folders
 * under dataDir_. Create checks its input, makes the task's folder and then stores the row;
 * Finish, SetNotes and Fail change that row later. Get and List read the row and then list the
 * keyframe images from the capture's folder on each call, so the result follows the disk and no
 * keyframe list is written to the store.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/contain.hpp"
#include "base/paths.hpp"
#include "log/log.hpp"
#include "service/service.hpp"

namespace quorlane::service {
namespace {

constexpr mode_t kDirMode = 0755;

// Only the last dot counts and case matters: "h.png.txt" and "c.PNG" are refused, while a bare
// ".png" passes.
bool keyframeName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// Whether the entry is a folder itself; a link to one is not.
bool isFolder(const std::string& dir, const dirent& e) {
  // Some file systems leave the type unknown; only then is the extra lstat needed.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat info {};
  // An entry that cannot be examined counts as no folder, so it stays in the list.
  if (::lstat(base::JoinPath(dir, e.d_name).c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode);
}

// The keyframe images of a folder as full paths in name order; none when the
// folder cannot be read.
std::vector<std::string> findKeyframes(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !keyframeName(name) || isFolder(dir, *e)) continue;
    // Copied, as the next readdir may overwrite the entry.
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. The sort is by bytes, so "10.png" comes before "2.png".
  std::ranges::sort(names);
  for (auto& n : names) n = base::JoinPath(dir, n);
  return names;
}

}  // namespace

CaptureService::CaptureService(domain::TaskRepository& tasks, domain::CaptureRepository& captures,
                               std::string dataDir, std::shared_ptr<log::Logger> logger)
    : tasks_(tasks),
      captures_(captures),
      dataDir_(std::move(dataDir)),
      logger_(std::move(logger)) {}

std::string CaptureService::CapturesRoot() const {
  return base::RootIn(dataDir_, "captures");
}

// For task 7 this is captures/task-7 under dataDir_; the folder name must stay the one
// CapturesRoot uses.
std::string CaptureService::taskDir(int64_t taskID) const {
  return base::JoinPath(dataDir_, "captures", fmt::format("task-{}", taskID));
}

void CaptureService::fillKeyframes(domain::Capture& c) const {
  c.Keyframes = findKeyframes(base::JoinPath(taskDir(c.TaskID), fmt::format("capture-{}", c.ID)));
}

bool CaptureService::AcceptableVideoPath(const std::string& videoPath) const {
  auto where = base::Contain(CapturesRoot(), videoPath);
  // Real is dereferenced below, so a path without one has to stop here.
  if (where.verdict != base::Containment::Inside || !where.Real) return false;
  struct stat info {};
  // lstat does not follow a link in the last place, so a link to a clip is refused, as are a
  // folder and a missing file.
  return ::lstat(where.Real->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Nothing is made on disk or stored until all three checks pass; requestID is passed on without a
// lookup.
base::Result<domain::Capture> CaptureService::Create(int64_t taskID, int64_t requestID,
                                                     const std::string& initiator,
                                                     const std::string& targetDesc,
                                                     const std::string& mode) {
  if (!domain::IsValidCaptureInitiator(initiator))
    return std::unexpected(Validation("initiator", "initiator must be human or agent"));
  if (!domain::IsValidCaptureMode(mode))
    return std::unexpected(Validation("mode", "mode must be screenshot or video"));
  if (!tasks_.GetTask(taskID)) return std::unexpected(NotFound("task", taskID));
  // Where the client puts the capture's files; it may make it itself.
  log::BestEffort(logger_, base::MkdirAll(taskDir(taskID), kDirMode),
                  "task {}: failed to make the capture folder", taskID);
  return captures_.CreateCapture(taskID, requestID, initiator, targetDesc, mode);
}

base::Result<domain::Capture> CaptureService::Get(int64_t id) {
  auto c = captures_.GetCapture(id);
  if (!c) return std::unexpected(NotFound("capture", id));
  fillKeyframes(*c);
  return c;
}

base::Result<std::vector<domain::Capture>> CaptureService::List(int64_t taskID) {
  auto list = TRY(captures_.ListCaptures(taskID));
  for (auto& c : list) fillKeyframes(c);
  return list;
}

// The capture's status is not looked at, so a failed or finished capture can be finished again and
// takes the new values.
base::Status CaptureService::Finish(int64_t id, const std::string& videoPath,
                                    const std::string& transcript, double durationSec) {
  if (!captures_.GetCapture(id)) return std::unexpected(NotFound("capture", id));
  return captures_.FinishCapture(id, videoPath, transcript, durationSec);
}

base::Status CaptureService::SetNotes(int64_t id, const std::string& notes) {
  if (!captures_.GetCapture(id)) return std::unexpected(NotFound("capture", id));
  return captures_.SetCaptureNotes(id, notes);
}

base::Status CaptureService::Fail(int64_t id) {
  return captures_.SetCaptureStatus(id, domain::kCaptureFailed);
}

}  // namespace quorlane::service
