#include "runner/artefacts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/detach.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "git/git.hpp"
#include "notify/notify.hpp"
#include "runner/record.hpp"
#include "usage/usage.hpp"

namespace quorlane::runner::internal {

namespace fs = std::filesystem;

namespace {

base::Status ioError(std::string_view op, const std::string& path, int err) {
  return base::Fail(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// Replaces the file at path with data, mode exactly `mode` whatever the umask
// or an earlier file's mode. A symbolic link there is refused rather than
// followed: the folders it lands in belong to the agent.
base::Status writeWhole(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ioError("open", path, errno);
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return ioError(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (!base::WriteAll(fd, data)) return fail("write");
  if (::close(fd) != 0) return ioError("close", path, errno);
  return {};
}

// A stored name is joined into paths on both sides of the copy; anything but
// one plain file name could land outside the folders.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

// --- MCP configuration ---

std::string writeMCPConfig(const std::string& dataDir, int64_t port, int64_t taskID, int64_t runID,
                           const std::shared_ptr<log::Logger>& logger) {
  const std::string dir = base::JoinPath(dataDir, "mcp");
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    if (logger)
      logger->Warnf("run {}: failed to create MCP config dir: {}", runID, st.error().message);
    return "";
  }
  std::string doc;
  try {
    base::json::Value server = base::json::Value::object();
    server["type"] = "http";
    server["url"] = fmt::format("http://127.0.0.1:{}/mcp?task={}&run={}", port, taskID, runID);
    base::json::Value servers = base::json::Value::object();
    servers["quorlane-human-loop"] = std::move(server);
    base::json::Value root = base::json::Value::object();
    root["mcpServers"] = std::move(servers);
    doc = base::json::EncodeIndented(root);
  } catch (const std::exception& e) {
    log::Warn(logger, "run {}: failed to marshal MCP config: {}", runID, e.what());
    return "";
  }
  const std::string path = base::JoinPath(dir, fmt::format("task-{}-run-{}.json", taskID, runID));
  if (auto st = writeWhole(path, doc, 0644); !st) {
    log::Warn(logger, "run {}: failed to write MCP config: {}", runID, st.error().message);
    return "";
  }
  return path;
}

// --- token environment ---

base::Result<std::vector<std::string>> resolveTokenEnv(const config::Config& cfg,
                                                       const std::shared_ptr<log::Logger>& logger,
                                                       const base::WallClock& clock) {
  if (cfg.ClaudeConfigDir.empty()) return std::vector<std::string>{};
  auto bundle = usage::BundleForAccount(cfg.ClaudeConfigDir, cfg.SandboxKeychain,
                                        cfg.SandboxKeychainPasswordFile);
  if (!bundle) {
    base::Error e = bundle.error().Wrap("resolve token bundle");
    e.kind = base::ErrorKind::Unauthenticated;  // no credentials to run with
    return base::Fail(std::move(e));
  }
  auto fresh = usage::EnsureFresh(&*bundle, clock);
  if (!fresh) return base::Wrap("ensure fresh token", fresh.error());
  if (fresh->Refreshed && logger) {
    logger->Infof("token refreshed for config dir (expires in {})",
                  formatExpiry(usage::ExpiresTime(*bundle), clock));
  }
  return std::vector<std::string>{"CLAUDE_CONFIG_DIR=" + cfg.ClaudeConfigDir,
                                  "CLAUDE_CODE_OAUTH_TOKEN=" + fresh->AccessToken};
}

std::string formatExpiry(const base::Time& expiry, const base::WallClock& clock) {
  if (expiry.IsZero()) return "unknown";
  auto left = expiry.Nanos() - clock.Now();
  if (left < decltype(left)::zero()) return "expired";
  return fmt::format("{}m", std::chrono::duration_cast<std::chrono::minutes>(left).count());
}

// --- attachments ---

namespace {

// Keeps the copies out of every commit of a worktree: ignored files are
// neither checkpointed nor seen as changes, and go with the worktree. Only
// the copies and the file itself are listed, one anchored pattern each: a
// file the agent writes beside them is work like any other.
constexpr std::string_view kAttachmentsIgnoreHeader =
    "# Images copied for the agent to read; never committed.\n";
constexpr std::string_view kIgnoreSelf = "/.gitignore";

// The pattern that matches exactly the file name in the folder of the
// ignore file: anchored by its "/" (so a "#" or "!" the name starts with is
// plain), glob characters escaped, trailing blanks kept. None for a name
// with a line break, which no pattern holds.
std::optional<std::string> exactPattern(std::string_view name) {
  if (name.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  std::string out = "/";
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  const size_t kept = out.find_last_not_of(' ');
  std::string trailing;
  for (size_t i = kept + 1; i < out.size(); ++i) trailing += "\\ ";
  out.resize(kept + 1);
  return out + trailing;
}

// The folder of the copies below the workspace. In a worktree it must be one
// the checkout does not have of its own: "attachments", else
// ".quorlane-attachments"; one holding our ignore file is ours from before.
std::optional<std::string> attachmentsFolder(const std::string& workspace, bool inRepository) {
  if (!inRepository) return "attachments";
  for (std::string name : {"attachments", ".quorlane-attachments"}) {
    const std::string dir = base::JoinPath(workspace, name);
    if (!base::PathExists(dir)) return name;
    auto ignore = base::ReadWholeFile(base::JoinPath(dir, ".gitignore"));
    if (ignore && ignore->starts_with(kAttachmentsIgnoreHeader)) return name;
  }
  return std::nullopt;
}

// Our ignore file for the copies about to be made, keeping the patterns an
// earlier run of the task wrote: its copies are still there.
std::string ignoreFileFor(const std::string& dest, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines = {std::string(kIgnoreSelf)};
  if (auto old = base::ReadWholeFile(base::JoinPath(dest, ".gitignore"));
      old && old->starts_with(kAttachmentsIgnoreHeader)) {
    size_t start = kAttachmentsIgnoreHeader.size();
    while (start < old->size()) {
      size_t end = old->find('\n', start);
      if (end == std::string::npos) end = old->size();
      std::string line = old->substr(start, end - start);
      if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
        lines.push_back(std::move(line));
      start = end + 1;
    }
  }
  for (const std::string& p : patterns) {
    if (std::find(lines.begin(), lines.end(), p) == lines.end()) lines.push_back(p);
  }
  std::string text(kAttachmentsIgnoreHeader);
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

std::vector<std::string> copyAttachments(store::Store& store, const config::Config& cfg,
                                         int64_t taskID, const std::string& workspace,
                                         bool inRepository,
                                         const std::shared_ptr<log::Logger>& logger) {
  auto list = store.ListAttachments(taskID);
  if (!list || list->empty()) return {};
  const auto folder = attachmentsFolder(workspace, inRepository);
  if (!folder) {
    if (logger) {
      logger->Warnf(
          "task {}: no folder for attachments: the checkout has attachments and "
          ".quorlane-attachments of its own",
          taskID);
    }
    return {};
  }
  const std::string dest = base::JoinPath(workspace, *folder);
  if (auto st = base::MkdirAll(dest, 0755); !st) {
    if (logger) {
      logger->Warnf("task {}: failed to create attachments dir: {}", taskID, st.error().message);
    }
    return {};
  }
  if (inRepository) {
    std::vector<std::string> patterns;
    for (const domain::Attachment& a : *list) {
      if (auto p = exactPattern(a.Filename); p && isPlainFileName(a.Filename))
        patterns.push_back(*p);
    }
    if (auto st =
            writeWhole(base::JoinPath(dest, ".gitignore"), ignoreFileFor(dest, patterns), 0644);
        !st) {
      if (logger) {
        logger->Warnf("task {}: attachments not copied, they could not be kept out of commits: {}",
                      taskID, st.error().message);
      }
      return {};
    }
  }
  const std::string stored =
      base::JoinPath(cfg.DataDir, "attachments", fmt::format("task-{}", taskID));
  std::vector<std::string> paths;
  for (const domain::Attachment& a : *list) {
    if (!isPlainFileName(a.Filename)) {
      if (logger) {
        logger->Warnf("task {}: failed to copy attachment {}: invalid file name {}", taskID,
                      a.Filename, base::QuoteText(a.Filename));
      }
      continue;
    }
    if (inRepository && !exactPattern(a.Filename)) {
      if (logger) {
        logger->Warnf(
            "task {}: failed to copy attachment {}: a name with a line break cannot be "
            "kept out of commits",
            taskID, base::QuoteText(a.Filename));
      }
      continue;
    }
    auto data = base::ReadWholeFile(base::JoinPath(stored, fmt::format("{}-{}", a.ID, a.Filename)));
    if (!data) {
      if (logger) {
        logger->Warnf("task {}: failed to read attachment {}: {}", taskID, a.Filename,
                      data.error().message);
      }
      continue;
    }
    if (auto st = writeWhole(base::JoinPath(dest, a.Filename), *data, 0644); !st) {
      if (logger) {
        logger->Warnf("task {}: failed to copy attachment {}: {}", taskID, a.Filename,
                      st.error().message);
      }
      continue;
    }
    paths.push_back(*folder + "/" + a.Filename);
  }
  return paths;
}

std::string runLogPath(const config::Config& cfg, int64_t runID) {
  return config::RunLogPath(cfg.DataDir, runID);
}

bool workdirHasAgentFiles(const std::string& workdir) {
  if (workdir.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it(workdir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    if (name != "attachments" && name != ".DS_Store") return true;
  }
  return false;
}

// --- pull-request records and line counts ---

namespace {

// write() as the run's end makes it when end is given, else once.
template <class F>
auto endWrite(EndWrites* end, F&& write) -> decltype(write()) {
  return end ? end->Make(std::forward<F>(write)) : write();
}

}  // namespace

void recordTaskPRs(store::Store& store, int64_t taskID, int64_t runID,
                   const std::vector<AgentResult>& results,
                   const std::shared_ptr<log::Logger>& logger, EndWrites* end) {
  for (const AgentResult& r : results) {
    auto st = endWrite(end, [&] {
      return store.UpsertTaskPR(taskID, runID, r.Repo, r.Branch, r.PRURL, r.WorkedIn);
    });
    if (!st && logger) {
      logger->Warnf("run {}: failed to record PR for {}: {}", runID, r.Repo, st.error().message);
    }
  }
}

void recordRunLines(const base::CancelToken& cancel, store::Store& store, int64_t taskID,
                    int64_t runID, const std::vector<AgentResult>& results, const std::string& base,
                    const std::shared_ptr<log::Logger>& logger, EndWrites* end) {
  int64_t added = 0;
  int64_t removed = 0;
  for (const AgentResult& r : results) {
    if (r.WorkedIn.empty() || r.Branch.empty()) continue;
    const std::string repo = r.Repo.empty() ? "-" : r.Repo;
    auto stat = git::BranchDiffStat(cancel, r.WorkedIn, base);
    if (!stat) {
      if (logger) {
        logger->Warnf("run {}: could not measure lines for {}@{}: {}", runID, repo, r.Branch,
                      stat.error().message);
      }
      continue;
    }
    auto grown = endWrite(end, [&] {
      return store.RecordTaskPRLines(taskID, r.Repo, r.Branch, stat->Added, stat->Removed);
    });
    if (!grown) {
      if (logger) {
        logger->Warnf("run {}: could not record lines for {}@{}: {}", runID, repo, r.Branch,
                      grown.error().message);
      }
      continue;
    }
    added += grown->Added;
    removed += grown->Removed;
  }
  if (added == 0 && removed == 0) return;
  if (auto st = endWrite(end, [&] { return store.SetRunLines(runID, added, removed); }); !st) {
    log::Warn(logger, "run {}: could not store line counts: {}", runID, st.error().message);
    return;
  }
  if (logger) {
    logger->Infof("run {}: +{}/-{} lines across {} branch(es)", runID, added, removed,
                  results.size());
  }
}

// --- review notification ---

void fireReviewNotification(store::Store& store, const domain::Task& task, const std::string& url,
                            std::shared_ptr<log::Logger> logger) {
  // Anything else, a typo included, leaves the notification on.
  if (auto v = store.GetSetting("notify_on_review"); v && (*v == "false" || *v == "0")) return;
  // The thread owns copies of all it uses: the run, the task and the store
  // may be gone before it sends.
  auto send = [displayID = fmt::format("QL{}", task.ID), title = task.Title, url, logger] {
    if (auto st = notify::Review(displayID, title, url); !st && logger) {
      logger->Warnf("review notification failed: {}", st.error().message);
    }
  };
  base::Detach(std::move(send));
}

}  // namespace quorlane::runner::internal
