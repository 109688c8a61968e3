#include "server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "base/json_writer.hpp"
#include "base/paths.hpp"
#include "domain/domain.hpp"
#include "notify/notify.hpp"
#include "runner/runner.hpp"
#include "server/impl.hpp"
#include "web/web.hpp"

namespace quorlane::server {
namespace {

using internal::listJSON;
using internal::writeError;
using internal::writeJSON;
using internal::writeJSONBody;
using internal::writeStatus;

// Event streams and waits hold a connection for minutes; no write the
// library times out on may cut them. Reading a request has a deadline of
// its own (connection.hpp).
constexpr time_t kWriteTimeoutSec = 15 * 60;
constexpr size_t kKeepAliveMax = 100000;

// Every connection on a thread of its own, so that streams and long waits
// never hold up other requests. The library deletes the queue once it stops
// listening; the threads refer only to the shared counter.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<Connections> conns) : conns_(std::move(conns)) {}

  void enqueue(std::function<void()> fn) override {
    conns_->Started();
    try {
      std::thread([fn = std::move(fn), conns = conns_] {
        // The library writes without MSG_NOSIGNAL; a client that went away
        // must fail the write, not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        fn();
        conns->Ended();
      }).detach();
    } catch (const std::exception&) {
      // No thread to be had: serve it here rather than drop the socket.
      fn();
      conns_->Ended();
    }
  }

  void shutdown() override {}

 private:
  std::shared_ptr<Connections> conns_;
};

// Where the library's request handling stands for the request on this
// thread: routed (the body has been read) or already answered by us.
struct Progress {
  const httplib::Request* req = nullptr;
  bool answered = false;
};
thread_local Progress tlProgress;

bool libraryRoutes(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
         method == "DELETE" || method == "OPTIONS" || method == "PATCH";
}

bool hasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

std::string_view libraryFailureText(int status) {
  switch (status) {
    case 413:
      return "request body too large";
    case 414:
      return "request URI too long";
    case 416:
      return "invalid Range header";
    default:
      return "bad request";
  }
}

class SinkOf final : public internal::StreamSink {
 public:
  explicit SinkOf(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::span<const std::string_view> parts) override {
    if (auto sent = internal::FramedServer::WriteChunk(parts)) return *sent;
    // The library frames each write as a chunk: one write, one chunk.
    std::string data;
    for (std::string_view p : parts) data.append(p);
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
  requestSvc_ = std::make_unique<service::RequestService>(st_, st_, st_, st_, st_, logger_);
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
  prober_->OnChange = [this] { broadcastTasks(); };
  requestSvc_->SetOnChange([this] {
    broadcastRequests();
    broadcastStatus();
  });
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

void Server::Impl::add(std::string_view method, std::string_view pattern, HandlerFn fn) {
  int idx = router_.Add(method, pattern);
  handlers_.resize(static_cast<size_t>(idx) + 1);
  handlers_[static_cast<size_t>(idx)] = fn;
}

void Server::Impl::registerRoutes() {
  add("GET", "/api/tasks", &Impl::handleListTasks);
  add("POST", "/api/tasks", &Impl::handleCreateTask);
  add("GET", "/api/tasks/stats", &Impl::handleTaskStats);
  add("POST", "/api/tasks/reorder", &Impl::handleReorderTasks);
  add("PUT", "/api/tasks/{id}", &Impl::handleUpdateTask);
  add("DELETE", "/api/tasks/{id}", &Impl::handleDeleteTask);
  add("POST", "/api/tasks/{id}/pause", &Impl::handlePauseTask);
  add("POST", "/api/tasks/{id}/resume", &Impl::handleResumeTask);
  add("POST", "/api/tasks/{id}/complete", &Impl::handleCompleteTask);
  add("POST", "/api/tasks/{id}/dismiss", &Impl::handleDismissTask);
  add("POST", "/api/tasks/{id}/status", &Impl::handleSetTaskStatus);
  add("POST", "/api/tasks/{id}/prs/refresh", &Impl::handleRefreshTaskPRs);
  add("GET", "/api/tasks/{id}/comments", &Impl::handleListComments);
  add("POST", "/api/tasks/{id}/comments", &Impl::handleAddComment);
  add("GET", "/api/runs", &Impl::handleListRuns);
  add("GET", "/api/runs/{id}/log", &Impl::handleRunLog);
  add("GET", "/api/runs/{id}/events", &Impl::handleRunEvents);
  add("GET", "/api/runs/{id}/resume", &Impl::handleRunResume);
  add("POST", "/api/runs/{id}/cancel", &Impl::handleCancelRun);
  add("POST", "/api/tasks/{id}/run-now", &Impl::handleRunNow);
  add("GET", "/api/models", &Impl::handleListModels);
  add("GET", "/api/status", &Impl::handleStatus);
  add("GET", "/api/caffeinate", &Impl::handleGetCaffeinate);
  add("POST", "/api/caffeinate", &Impl::handleToggleCaffeinate);
  add("GET", "/api/events", &Impl::handleEvents);
  add("GET", "/health", &Impl::handleHealth);
  add("GET", "/mcp", &Impl::handleMCP);
  add("POST", "/mcp", &Impl::handleMCP);
  add("POST", "/api/requests", &Impl::handleCreateRequest);
  add("GET", "/api/requests", &Impl::handleListRequests);
  add("GET", "/api/requests/{id}", &Impl::handleGetRequest);
  add("GET", "/api/requests/{id}/await", &Impl::handleAwaitRequest);
  add("POST", "/api/requests/{id}/respond", &Impl::handleRespondRequest);
  add("POST", "/api/requests/{id}/approve", &Impl::handleApproveRequest);
  add("POST", "/api/requests/{id}/deny", &Impl::handleDenyRequest);
  registerSettingsRoutes();
  registerFileRoutes();
  registerCheckoutRoutes();
  registerVoiceRoutes();
}

// Every request reaches dispatch through the error handler below, its body
// read (server.hpp says why).
void Server::Impl::installLibraryHooks() {
  http_.new_task_queue = [conns = conns_] { return new ThreadPerConnection(conns); };
  http_.set_write_timeout(kWriteTimeoutSec, 0);
  http_.set_keep_alive_max_count(kKeepAliveMax);
  // Our own caps apply, before a body is read (intake.cpp): a recording has
  // none.
  http_.set_payload_max_length(std::numeric_limits<size_t>::max());
  http_.set_tcp_nodelay(true);

  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto& r = const_cast<httplib::Request&>(req);
    tlProgress = {&req, false};
    // No length and no chunks means no body; the library would read until
    // the client closes (or refuse a POST outright).
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      r.set_header("Content-Length", "0");
    }
    if (intake(r) == Intake::Refuse) {
      // Refused before its body is read: the connection must end with the
      // answer, or the body would be read as the next request.
      tlProgress.answered = true;
      dispatch(req, res);
      closeAfter(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (libraryRoutes(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    // The library would answer other methods 400 after reading the body;
    // browsers cannot send them, so answer before and close.
    tlProgress.answered = true;
    dispatch(req, res);
    // A response header alone keeps the connection open: the body would be
    // read as the next request.
    closeAfter(res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Runs before the pre-routing step: an oversized upload is answered in
  // place of "100 Continue" (the checks of route() first), its body never
  // read, and the connection closed.
  http_.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!classifyBody(req)) return 100;
        tlProgress = {&req, true};
        dispatch(req, res);
        closeAfter(res);
        return res.status;
      });

  // Uploads and recordings with a body, rerouted here by the pre-routing
  // step.
  http_.Post(std::string(kStreamedRoute),
             [this](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
               tlProgress.answered = true;
               serveStreamed(req, res, reader);
             });

  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        Progress p = tlProgress;
        tlProgress = {};
        // Already answered by us. Handled keeps the answer as it is and has
        // the library frame it (Content-Length) also for an answer given in
        // place of "100 Continue".
        if (p.req == &req && p.answered) return httplib::Server::HandlerResponse::Handled;
        bool routed = p.req == &req;
        if ((routed && res.status == 404) || (!routed && res.status == 416 && !hasBody(req))) {
          // A malformed Range is ignored, as a server may; the library had
          // refused it before routing.
          dispatch(req, res);
          return httplib::Server::HandlerResponse::Handled;
        }
        int status = res.status;
        res = httplib::Response{};
        writeError(res, status, libraryFailureText(status));
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }));

  http_.set_exception_handler(
      [this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logger_->Errorf("http handler: {}", what);
        res = httplib::Response{};
        writeError(res, 500, "internal server error");
      });
}

void Server::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
  auto& r = const_cast<httplib::Request&>(req);
  // Answers go out as written: the library would cut any body to a Range
  // and compress JSON for any client that accepts it (slower than sending
  // it). The front end's files take their ranges themselves.
  r.ranges.clear();
  r.headers.erase("Accept-Encoding");
  res = httplib::Response{};
  try {
    route(req, res);
    if (res.status < 0) {
      logger_->Errorf("http {} {}: handler set no status", req.method, req.path);
      res = httplib::Response{};
      writeError(res, 500, "internal server error");
    }
  } catch (const std::exception& e) {
    logger_->Errorf("http {} {}: {}", req.method, req.path, e.what());
    res = httplib::Response{};
    writeError(res, 500, "internal server error");
  } catch (...) {
    logger_->Errorf("http {} {}: unknown exception", req.method, req.path);
    res = httplib::Response{};
    writeError(res, 500, "internal server error");
  }
}

void Server::Impl::route(const httplib::Request& req, httplib::Response& res) {
  // A page elsewhere that made a name resolve to 127.0.0.1 sends its own
  // name as Host; only our own names reach anything.
  if (!internal::hostAllowed(req.get_header_value("Host"), port_, devHost_)) {
    writeError(res, 403, "host not allowed");
    return;
  }
  auto verdict =
      internal::checkOrigin(origins_, req.method, req.path, req.get_header_value("Origin"),
                            req.get_header_value("Sec-Fetch-Site"));
  for (const auto& v : verdict.vary) res.set_header("Vary", v);
  for (const auto& [k, v] : verdict.headers) res.set_header(k, v);
  if (verdict.kind == internal::GuardVerdict::Refuse) {
    writeError(res, verdict.status, verdict.error);
    return;
  }
  if (verdict.kind == internal::GuardVerdict::Preflight) {
    res.status = verdict.status;
    return;
  }
  if (bodyTooLarge(req)) {
    writeError(res, 413, "request body too large");
    return;
  }

  auto m = router_.Find(req.method, req.path, true);
  if (m.route == internal::kFallbackRoute) {
    serveFrontEnd(req, res);
    return;
  }
  if (m.route < 0) {
    res.set_header("Allow", internal::joinAllow(m.allow));
    writeError(res, 405, "method not allowed");
    return;
  }
  base::CancelToken ctx = root_.Token();
  Exchange x{req, res, std::move(m.id), ctx};
  (this->*handlers_[static_cast<size_t>(m.route)])(x);
}

void Server::Impl::serveFrontEnd(const httplib::Request& req, httplib::Response& res) {
  std::string range = req.get_header_value("Range");
  std::string ifNoneMatch = req.get_header_value("If-None-Match");
  std::string ifRange = req.get_header_value("If-Range");
  auto a = web::Serve(web::Request{req.method, req.path, range, ifNoneMatch, ifRange});
  res.status = a.Status;
  std::string contentType;
  for (const auto& [k, v] : a.Headers) {
    if (k == "Content-Type") {
      contentType = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (!a.Body.empty()) {
    res.set_content(a.Body.data(), a.Body.size(), contentType);
  } else if (!contentType.empty()) {
    res.set_header("Content-Type", contentType);
  }
}

// ---------------------------------------------------------------------------
// Hooks.

void Server::Impl::broadcastTasks() {
  // The list holds every task's full text: not read and encoded for nobody.
  if (hub_->Clients() == 0) return;
  auto text = tasksText();
  if (!text) return;
  hub_->BroadcastEncoded("task", **text);
}

void Server::Impl::broadcastRuns() {
  auto runs = st_.ListRuns(0, 50);
  if (!runs) return;
  hub_->Broadcast("run", listJSON(*runs));
}

std::string Server::Impl::statusText(const std::shared_ptr<const scheduler::StatusInfo>& s) {
  auto count = st_.PendingRequestCount();
  const int64_t pending = count ? *count : 0;
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lk(statusMu_);
    if (statusEncoded_ && statusOf_ == s && statusPending_ == pending) text = statusEncoded_;
  }
  if (!text) {
    std::string out;
    out.reserve(64 * (s->Forecast.size() + 16));
    base::json::Writer w(out);
    w.BeginObject();
    scheduler::WriteJsonMembers(w, *s);
    w.Key("pending_request_count");
    w.Int(pending);
    w.EndObject();
    text = std::make_shared<const std::string>(std::move(out));
    std::lock_guard lk(statusMu_);
    statusOf_ = s;
    statusPending_ = pending;
    statusEncoded_ = text;
  }
  return *text;
}

void Server::Impl::broadcastStatus() {
  hub_->BroadcastEncoded("status", statusText());
}

void Server::Impl::broadcastRequests() {
  auto pending = st_.ListHumanRequests(domain::kRequestPending);
  if (!pending) return;
  hub_->Broadcast("request", listJSON(*pending));
}

void Server::Impl::onSchedulerEvent(std::string_view event,
                                    const scheduler::BroadcastPayload& payload) {
  if (event == scheduler::kEventRunUpdate || event == scheduler::kEventRunComplete) {
    broadcastRuns();
    broadcastTasks();
    // The status plans over the whole queue: read it once for both uses.
    auto status = sched_.CurrentStatus();
    hub_->BroadcastEncoded("status", statusText(status));
    if (caff_) {
      caff_->SetAutomatic(status->RunningCount);
      hub_->Broadcast("caffeinate", caffeinate::ToJson(caff_->Status()));
    }
    return;
  }
  if (event == scheduler::kEventUsage) {
    if (const auto* snap = std::get_if<domain::UsageSnapshot>(&payload)) {
      hub_->Broadcast("usage", domain::ToJson(*snap));
    }
    broadcastStatus();
  }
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
  writeJSONBody(x.res, 200, statusText() + '\n');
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
        internal::runStream(*queue, out, heartbeat, liveness);
        return false;
      },
      [unsubscribe = unsubscribe](bool) { unsubscribe(); });
}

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
  return base::json::Value::parse(impl_->statusText());
}

void Server::Impl::applyCleanupRoots(const config::Config& c) {
  static_cast<CleanerOf&>(*cleaner_).SetRoots(runner::WorkspaceRoots::Of(c));
}

}  // namespace quorlane::server
