#include "server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/paths.hpp"
#include "domain/domain.hpp"
#include "notify/notify.hpp"
#include "runner/runner.hpp"
#include "server/impl.hpp"

namespace quorlane::server {
namespace {

using internal::listJSON;
using internal::writeError;
using internal::writeJSON;
using internal::writeJSONBody;
using internal::writeStatus;

// The niceness of a thread that writes an event stream.
constexpr int kStreamNice = 10;

class SinkOf final : public internal::StreamSink {
 public:
  explicit SinkOf(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::span<const std::string_view> parts) override {
    if (auto sent = internal::FramedServer::WriteChunk(parts)) return *sent;
    // The library frames each write as a chunk: one write, one chunk.
    const std::string data = internal::Join(parts);
    return sink_.write(data.data(), data.size());
  }
  bool Alive() override { return sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
};

class GateOf final : public service::SchedulerGate {
 public:
  explicit GateOf(scheduler::Scheduler& s) : s_(s) {}
  bool CancelTask(int64_t taskID) override { return s_.CancelTask(taskID); }
  bool IsInflight(int64_t taskID) override { return s_.IsInflight(taskID); }
  base::Status RunNow(int64_t taskID) override { return s_.RunNow(taskID); }

 private:
  scheduler::Scheduler& s_;
};

// Workspace clean-ups for the task service; owns the logger and its own copy
// of the roots, so it may run after everything else is gone.
class CleanerOf final : public service::WorktreeCleaner {
 public:
  CleanerOf(std::shared_ptr<log::Logger> logger, runner::WorkspaceRoots roots)
      : logger_(std::move(logger)), roots_(std::move(roots)) {}
  void CheckpointAndRemove(const base::CancelToken& ctx, const std::string& worktreePath,
                           const std::string& repoPath, int64_t runID,
                           const std::string& branch) override {
    runner::CheckpointAndRemove(ctx, worktreePath, repoPath, runID, branch, roots(), logger_);
  }
  // The worktree root is a setting: a clean-up goes by its value of the day.
  void SetRoots(runner::WorkspaceRoots roots) {
    std::lock_guard lk(mu_);
    roots_ = std::move(roots);
  }

 private:
  runner::WorkspaceRoots roots() {
    std::lock_guard lk(mu_);
    return roots_;
  }
  std::shared_ptr<log::Logger> logger_;
  std::mutex mu_;
  runner::WorkspaceRoots roots_;
};

bool validPort(int64_t port) {
  return port >= 1 && port <= 65535;
}

std::string devOriginFrom(const Options& opts) {
  if (opts.DevOrigin) return *opts.DevOrigin;
  const char* v = std::getenv(std::string(kDevOriginEnv).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

void Connections::Started() {
  std::lock_guard lock(mu_);
  ++live_;
}

void Connections::Ended() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) cv_.notify_all();
}

void Connections::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return live_ == 0; });
}

// ---------------------------------------------------------------------------

Server::Impl::Impl(store::Store& st, scheduler::Scheduler& sched, caffeinate::Manager* caff,
                   std::shared_ptr<log::Logger> logger, config::Config cfg, Options opts)
    : st_(st),
      sched_(sched),
      caff_(caff),
      logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      hub_(std::make_shared<internal::Hub>()),
      gate_(std::make_unique<GateOf>(sched_)),
      cleaner_(std::make_shared<CleanerOf>(logger_, runner::WorkspaceRoots::Of(cfg_))),
      port_(validPort(cfg_.Port) ? static_cast<int>(cfg_.Port) : 0),
      devOrigin_(devOriginFrom(opts_)),
      http_(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.RequestRead)) {
  requestSvc_ = std::make_unique<service::RequestService>(
      st_, st_, st_, st_, st_, opts_.Waits ? *opts_.Waits : base::SteadyWaitClock(), logger_);
  mcpSvc_ = std::make_unique<mcp::Server>(*requestSvc_);
  taskSvc_ = std::make_unique<service::TaskService>(st_, st_, cleaner_, *gate_, requestSvc_.get(),
                                                    logger_);
  runSvc_ = std::make_unique<service::RunService>(
      st_, st_, *gate_,
      service::RunServiceConfig{.DataDir = cfg_.DataDir,
                                .ClaudeConfigDir = cfg_.ClaudeConfigDir,
                                .TokenCommand = service::TokenCommand(config::SelfExe())},
      logger_);
  commentSvc_ = std::make_unique<service::CommentService>(st_, st_, st_, *gate_, logger_);
  captureSvc_ = std::make_unique<service::CaptureService>(st_, st_, cfg_.DataDir, logger_);
  speech_ = opts_.Speech ? opts_.Speech : std::make_shared<whisper::Service>(cfg_.DataDir);
  prober_ = prstatus::New(prstatus::Adapt(st_), logger_);
  prober_->OnChange = [this] { tell(kTellTask); };
  // A request's change shows in its task's record too.
  requestSvc_->SetOnChange([this] { tell(kTellRequest | kTellTask | kTellStatus); });
  notify::SetNotifyFunc([hub = hub_](const notify::Notification& n) -> base::Status {
    hub->Broadcast("notification", notify::ToJson(n));
    return {};
  });
  registerRoutes();
  installLibraryHooks();
  devHost_ = internal::parseOrigin(devOrigin_);
  origins_ = internal::allowedOrigins(port_, devOrigin_);
  sched_.SetOnBroadcast([this](std::string_view event, const scheduler::BroadcastPayload& p) {
    onSchedulerEvent(event, p);
  });
}

Server::Impl::~Impl() {
  sched_.SetOnBroadcast({});
  notify::SetNotifyFunc({});
  root_.Cancel(base::MakeError("server closed", base::ErrorKind::Cancelled));
  if (http_.is_running()) http_.stop();
  hub_->CloseAll();
  conns_->WaitIdle();
}

// ---------------------------------------------------------------------------
// Endpoints of the core.

void Server::Impl::handleHealth(Exchange& x) {
  writeStatus(x.res, 200, "ok");
}

void Server::Impl::handleListModels(Exchange& x) {
  writeJSON(x.res, 200, listJSON(domain::AvailableModels()));
}

void Server::Impl::handleStatus(Exchange& x) {
  writeJSONBody(x.res, 200, statusText());
}

void Server::Impl::handleGetCaffeinate(Exchange& x) {
  if (!caff_) {
    base::json::Value v = base::json::Value::object();
    v["active"] = false;
    v["mode"] = "unavailable";
    writeJSON(x.res, 200, v);
    return;
  }
  writeJSON(x.res, 200, caffeinate::ToJson(caff_->Status()));
}

void Server::Impl::handleToggleCaffeinate(Exchange& x) {
  if (!caff_) {
    writeError(x.res, 500, "caffeinate manager not available");
    return;
  }
  bool active = caff_->Toggle();
  auto status = caffeinate::ToJson(caff_->Status());
  hub_->Broadcast("caffeinate", status);
  base::json::Value v = base::json::Value::object();
  v["active"] = active;
  v["status"] = status;
  writeJSON(x.res, 200, v);
}

void Server::Impl::handleEvents(Exchange& x) {
  // Subscribed before the headers go out: every event after them arrives.
  auto [queue, unsubscribe] = hub_->Subscribe();
  x.res.status = 200;
  x.res.set_header("Cache-Control", "no-cache");
  x.res.set_header("Connection", "keep-alive");
  x.res.set_chunked_content_provider(
      "text/event-stream",
      [queue = queue, heartbeat = opts_.Heartbeat, liveness = opts_.Liveness](
          size_t, httplib::DataSink& sink) {
        SinkOf out(sink);
        // After a write every stream sends the whole task list, megabytes to
        // each client at once: the streams yield the processor to requests,
        // whose answers someone is waiting for. Returning false ends the
        // connection, and with it its thread.
        const internal::LoweredPriority lowered(kStreamNice);
        internal::runStream(*queue, out, heartbeat, liveness);
        return false;
      },
      [unsubscribe = unsubscribe](bool) { unsubscribe(); });
}

namespace internal {

LoweredPriority::LoweredPriority(int nice) : tid_(static_cast<int>(::gettid())) {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid_));
  if (errno == 0) old_ = now;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), nice);
}

LoweredPriority::~LoweredPriority() {
  if (old_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), *old_);
}

}  // namespace internal

void Server::Impl::streamJSON(httplib::Response& res, StreamedWork work) {
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json",
      [work = std::move(work), ctx = root_.Token()](size_t, httplib::DataSink& sink) {
        std::string body = work(ctx, [&sink] { return sink.is_writable(); });
        // To a client that went away this write fails, and the answer is lost.
        if (sink.write(body.data(), body.size())) sink.done();
        return true;
      });
}

// ---------------------------------------------------------------------------

Server::Server(store::Store& st, scheduler::Scheduler& sched, caffeinate::Manager* caff,
               std::shared_ptr<log::Logger> logger, config::Config cfg, Options opts)
    : impl_(std::make_unique<Impl>(st, sched, caff, std::move(logger), std::move(cfg),
                                   std::move(opts))) {}

Server::~Server() = default;

prstatus::Prober& Server::Prober() {
  return *impl_->prober_;
}

base::Status Server::Listen() {
  auto& im = *impl_;
  // The library and the kernel would take a larger number modulo 65536 and
  // listen under a port nobody asked for.
  if (!validPort(im.cfg_.Port) && !(im.cfg_.Port == 0 && im.opts_.AnyFreePort))
    return base::Fail(fmt::format("port {} out of range (1-65535)", im.cfg_.Port));
  int fd = -1;
  // Not the library's default, which adds SO_REUSEPORT: with it a second
  // server binds the same port and quietly takes half the connections.
  im.http_.set_socket_options([&fd](socket_t sock) {
    int one = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    fd = sock;
  });
  errno = 0;
  int bound = im.port_;
  bool ok = false;
  if (im.port_ == 0) {
    bound = im.http_.bind_to_any_port("127.0.0.1");
    ok = bound > 0;
  } else {
    ok = im.http_.bind_to_port("127.0.0.1", im.port_);
  }
  if (!ok) {
    // The library can fail before any system call (its address lookup),
    // and no cause is known then.
    if (errno == 0) return base::Fail("bind: failed with no system error");
    return base::Fail(fmt::format("bind: {}", base::ErrnoText(errno)));
  }
  // The library listens with a backlog of 5: a burst of connections (a page
  // opening its streams) would wait for SYN retries.
  if (fd >= 0) {
    (void)::listen(fd, SOMAXCONN);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  im.port_ = bound;
  im.origins_ = internal::allowedOrigins(bound, im.devOrigin_);
  im.listening_ = true;
  return {};
}

std::string Server::Address() const {
  if (!impl_->listening_) return fmt::format("127.0.0.1:{}", impl_->cfg_.Port);
  return fmt::format("127.0.0.1:{}", impl_->port_);
}

int Server::Port() const {
  return impl_->port_;
}

base::Status Server::Serve(std::stop_token stop) {
  auto& im = *impl_;
  if (!im.listening_) return base::Fail("http server error: not listening");
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  bool stopping = false;
  std::jthread shutdownOnCancel([&] {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return ended; })) {
      stopping = true;
      // stop() does nothing until the library has started listening.
      while (!ended) {
        lock.unlock();
        im.http_.stop();
        lock.lock();
        cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return ended; });
      }
    }
  });
  bool ok = im.http_.listen_after_bind();
  bool wasStopping = false;
  {
    std::lock_guard lock(mu);
    ended = true;
    wasStopping = stopping;
  }
  cv.notify_all();
  shutdownOnCancel.join();
  if (ok || wasStopping || stop.stop_requested()) return {};
  return base::Fail("accept failed");
}

void Server::BroadcastTasks() {
  impl_->broadcastTasks();
}

void Server::BroadcastRuns() {
  impl_->broadcastRuns();
}

base::json::Value Server::StatusPayload() {
  return base::json::Value::parse(impl_->statusText()->Join());
}

void Server::Impl::applyCleanupRoots(const config::Config& c) {
  static_cast<CleanerOf&>(*cleaner_).SetRoots(runner::WorkspaceRoots::Of(c));
}

}  // namespace quorlane::server
