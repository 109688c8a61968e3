// The request path: the route table, the hooks the HTTP library calls for
// each request, and dispatch to the checks and the handler.

#include <signal.h>

#include <exception>
#include <limits>
#include <thread>

#include "server/impl.hpp"
#include "web/web.hpp"

namespace quorlane::server {
namespace {

using internal::writeError;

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
      // No thread to be had: the socket is closed unserved. A connection
      // is never served on the accepting thread, which a stream would hold
      // (and lower the priority of) for as long as it lasts.
      internal::FramedServer::CloseUnserved(fn);
      conns_->Ended();
    }
  }

  void shutdown() override {}

 private:
  std::shared_ptr<Connections> conns_;
};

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

}  // namespace

RequestRecord& RequestRecord::OfThisThread() {
  thread_local RequestRecord record;
  return record;
}

void Server::Impl::add(std::string_view method, std::string_view pattern, HandlerFn fn,
                       unsigned tells) {
  int idx = router_.Add(method, pattern);
  handlers_.resize(static_cast<size_t>(idx) + 1);
  handlers_[static_cast<size_t>(idx)] = fn;
  tells_.resize(handlers_.size());
  tells_[static_cast<size_t>(idx)] = tells;
}

void Server::Impl::registerRoutes() {
  add("GET", "/api/tasks", &Impl::handleListTasks);
  add("POST", "/api/tasks", &Impl::handleCreateTask, kTellTask | kTellStatus);
  add("GET", "/api/tasks/stats", &Impl::handleTaskStats);
  add("POST", "/api/tasks/reorder", &Impl::handleReorderTasks, kTellTask);
  add("PUT", "/api/tasks/{id}", &Impl::handleUpdateTask, kTellTask);
  add("DELETE", "/api/tasks/{id}", &Impl::handleDeleteTask, kTellTask);
  add("POST", "/api/tasks/{id}/pause", &Impl::handlePauseTask, kTellTask | kTellStatus);
  add("POST", "/api/tasks/{id}/resume", &Impl::handleResumeTask, kTellTask | kTellStatus);
  add("POST", "/api/tasks/{id}/complete", &Impl::handleCompleteTask, kTellTask);
  add("POST", "/api/tasks/{id}/dismiss", &Impl::handleDismissTask, kTellTask);
  add("POST", "/api/tasks/{id}/status", &Impl::handleSetTaskStatus, kTellTask);
  add("POST", "/api/tasks/{id}/prs/refresh", &Impl::handleRefreshTaskPRs, kTellTask);
  add("GET", "/api/tasks/{id}/comments", &Impl::handleListComments);
  add("POST", "/api/tasks/{id}/comments", &Impl::handleAddComment, kTellTask);
  add("GET", "/api/runs", &Impl::handleListRuns);
  add("GET", "/api/runs/{id}/log", &Impl::handleRunLog);
  add("GET", "/api/runs/{id}/events", &Impl::handleRunEvents);
  add("GET", "/api/runs/{id}/resume", &Impl::handleRunResume);
  add("POST", "/api/runs/{id}/cancel", &Impl::handleCancelRun,
      kTellRunWritten | kTellTask | kTellStatus);
  add("POST", "/api/tasks/{id}/run-now", &Impl::handleRunNow, kTellTask | kTellStatus);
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
  add("POST", "/api/requests/{id}/respond", &Impl::handleRespondRequest, kTellTask);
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
    return onPreRouting(req, res);
  });
  http_.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        return onExpect100(req, res);
      });
  // Uploads and recordings with a body, rerouted here by the pre-routing
  // step.
  http_.Post(std::string(kStreamedRoute),
             [this](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
               RequestRecord::OfThisThread().progress.answered = true;
               serveStreamed(req, res, reader);
             });
  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        return onLibraryAnswer(req, res);
      }));
  http_.set_exception_handler([this](const httplib::Request&, httplib::Response& res,
                                     std::exception_ptr ep) { onHandlerException(res, ep); });
}

httplib::Server::HandlerResponse Server::Impl::onPreRouting(const httplib::Request& req,
                                                            httplib::Response& res) {
  auto& r = const_cast<httplib::Request&>(req);
  auto& progress = RequestRecord::OfThisThread().progress;
  progress = {&req, false};
  // No length and no chunks means no body; the library would read until
  // the client closes (or refuse a POST outright).
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    r.set_header("Content-Length", "0");
  }
  if (intake(r) == Intake::Refuse) {
    // Refused before its body is read: the connection must end with the
    // answer, or the body would be read as the next request.
    progress.answered = true;
    dispatch(req, res);
    closeAfter(res);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (libraryRoutes(req.method)) return httplib::Server::HandlerResponse::Unhandled;
  // The library would answer other methods 400 after reading the body;
  // browsers cannot send them, so answer before and close.
  progress.answered = true;
  dispatch(req, res);
  // A response header alone keeps the connection open: the body would be
  // read as the next request.
  closeAfter(res);
  return httplib::Server::HandlerResponse::Handled;
}

int Server::Impl::onExpect100(const httplib::Request& req, httplib::Response& res) {
  if (!classifyBody(req)) return 100;
  RequestRecord::OfThisThread().progress = {&req, true};
  dispatch(req, res);
  closeAfter(res);
  return res.status;
}

httplib::Server::HandlerResponse Server::Impl::onLibraryAnswer(const httplib::Request& req,
                                                               httplib::Response& res) {
  auto& progress = RequestRecord::OfThisThread().progress;
  const RequestRecord::Progress p = progress;
  progress = {};
  // Already answered by us. Handled keeps the answer as it is and has the
  // library frame it (Content-Length) also for an answer given in place of
  // "100 Continue".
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
  // The library leaves its connection open after it refused a request
  // line, and would wait for the rest of a body that stopped coming as the
  // next request's start.
  closeAfter(res);
  return httplib::Server::HandlerResponse::Handled;
}

void Server::Impl::onHandlerException(httplib::Response& res, std::exception_ptr ep) {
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
  // The events of the change go out after the handler, each once and in
  // their order, whichever hooks it set off; a refusal changed nothing.
  auto& tells = RequestRecord::OfThisThread().tells;
  tells = 0;
  const unsigned declared = tells_[static_cast<size_t>(m.route)];
  const int64_t runWrites = declared & kTellRunWritten ? st_.RunWrites() : 0;
  try {
    (this->*handlers_[static_cast<size_t>(m.route)])(x);
  } catch (...) {
    tells.reset();
    throw;
  }
  unsigned what = *tells;
  tells.reset();
  if (res.status >= 200 && res.status < 300) {
    what |= declared;
    if ((declared & kTellRunWritten) && st_.RunWrites() != runWrites) what |= kTellRun;
  }
  tell(what);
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

}  // namespace quorlane::server
