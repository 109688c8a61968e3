#pragma once

// The server's insides, shared by its source files: the HTTP library, the
// services, the route table and every handler.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "mcp/mcp.hpp"
#include "server/connection.hpp"
#include "server/internal.hpp"
#include "server/server.hpp"
#include "server/status_text.hpp"
#include "server/task_list.hpp"
#include "service/runs.hpp"
#include "service/service.hpp"
#include "whisper/whisper.hpp"

namespace quorlane::server {

// One request as a handler sees it.
struct Exchange {
  const httplib::Request& req;
  httplib::Response& res;
  std::string id;                // the {id} segment, "" when the route has none
  const base::CancelToken& ctx;  // ends when the server goes away
};

using HandlerFn = void (Server::Impl::*)(Exchange&);

// The events a change needs, sent in this order whatever order they were
// asked for in: the runs, the pending requests, the task list, the status.
enum Tell : unsigned {
  kTellRun = 1u << 0,
  kTellTask = 1u << 1,
  kTellRequest = 1u << 2,
  kTellStatus = 1u << 3,
  // "run" when the handler wrote a runs row, by the store's count of them.
  kTellRunWritten = 1u << 4,
};

// The library's own route for the bodies we read ourselves. It is no path
// of ours: a client that names it gets its body read and the connection
// closed, never an upload.
inline constexpr std::string_view kStreamedRoute = "stream:body";

// The largest file an upload may carry, and the answer (413) to one that
// carries more.
inline constexpr uint64_t kMaxUploadFile = 10 << 20;
inline constexpr std::string_view kUploadTooLarge = "file too large (max 10 MB)";

// What the server knows of the request its thread is handling, kept between
// the library's hooks, which hand each the request and keep nothing for us.
// One per thread: it relies on every connection being served on a thread
// of its own (ThreadPerConnection in dispatch.cpp), so a thread's requests
// come one after another and its record is the current request's.
struct RequestRecord {
  // Where the library's handling of it stands: routed (its body read) or
  // already answered by us.
  struct Progress {
    const httplib::Request* req = nullptr;
    bool answered = false;
  };
  // What the intake found out about its body (intake.cpp).
  struct Intake {
    const httplib::Request* req = nullptr;
    HandlerFn handler = nullptr;  // set for the routes that take their body as a stream
    bool tooLarge = false;        // over the general cap; answered before routing
    bool overCap = false;         // an upload declared or found over its cap
    bool readFailed = false;      // an upload's body did not arrive whole
    bool rerouted = false;
    std::string path;                                // the request's own path while rerouted
    std::string contentType;                         // its own Content-Type while rerouted
    const httplib::ContentReader* reader = nullptr;  // while a hand-over handler runs
    bool consumed = false;                           // the hand-over body was read to its end
  };
  Progress progress;
  Intake intake;
  // While a route's handler runs: the events its change needs so far
  // (Tell bits), from the route and from hooks the handler set off, sent
  // together once it returns. Unset outside a handler: a hook sends at once.
  std::optional<unsigned> tells;

  static RequestRecord& OfThisThread();
};

// The connection threads still running; outlives the library's task queue.
class Connections {
 public:
  void Started();
  void Ended();
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t live_ = 0;
};

struct Server::Impl {
  Impl(store::Store& st, scheduler::Scheduler& sched, caffeinate::Manager* caff,
       std::shared_ptr<log::Logger> logger, config::Config cfg, Options opts);
  ~Impl();

  // Hooks.
  // The task list as GET /api/tasks and the "task" event send it.
  base::Result<std::shared_ptr<const internal::SharedText>> tasksText() { return tasks_.Text(); }
  void broadcastTasks();
  void broadcastRuns();
  // The status record of GET /api/status and the "status" event, encoded:
  // the scheduler's status with pending_request_count last. Encoded again
  // only when one of the two moved, and then only the forecast's entries
  // that changed.
  std::shared_ptr<const internal::SharedText> statusText(
      const std::shared_ptr<const scheduler::StatusInfo>& s);
  std::shared_ptr<const internal::SharedText> statusText() {
    return statusText(sched_.CurrentStatus());
  }
  void broadcastStatus();
  void broadcastRequests();
  // Sends the events of what (Tell bits) in their order; inside a route's
  // handler, on its thread, they join those sent after it (RequestRecord).
  // status, when given, is the one the "status" event is made from.
  void tell(unsigned what, const std::shared_ptr<const scheduler::StatusInfo>& status = nullptr);
  void onSchedulerEvent(std::string_view event, const scheduler::BroadcastPayload& payload);

  // The request path: checks, routing, the handler.
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res);
  void serveFrontEnd(const httplib::Request& req, httplib::Response& res);
  // A route, and the events its handler's success sends (Tell bits).
  void add(std::string_view method, std::string_view pattern, HandlerFn fn, unsigned tells = 0);
  void registerRoutes();
  void installLibraryHooks();
  // The library's hooks (dispatch.cpp): before routing, in place of "100
  // Continue", for every answer the library made itself (an error status),
  // and for a handler that threw.
  httplib::Server::HandlerResponse onPreRouting(const httplib::Request& req,
                                                httplib::Response& res);
  int onExpect100(const httplib::Request& req, httplib::Response& res);
  httplib::Server::HandlerResponse onLibraryAnswer(const httplib::Request& req,
                                                   httplib::Response& res);
  void onHandlerException(httplib::Response& res, std::exception_ptr ep);

  // Handlers of the server core.
  void handleListModels(Exchange& x);
  void handleStatus(Exchange& x);
  void handleGetCaffeinate(Exchange& x);
  void handleToggleCaffeinate(Exchange& x);
  void handleEvents(Exchange& x);
  void handleHealth(Exchange& x);

  // Task and comment handlers (tasks.cpp).
  void handleListTasks(Exchange& x);
  void handleCreateTask(Exchange& x);
  void handleTaskStats(Exchange& x);
  void handleReorderTasks(Exchange& x);
  void handleUpdateTask(Exchange& x);
  void handleDeleteTask(Exchange& x);
  void handlePauseTask(Exchange& x);
  void handleResumeTask(Exchange& x);
  void handleCompleteTask(Exchange& x);
  void handleDismissTask(Exchange& x);
  void handleSetTaskStatus(Exchange& x);
  void handleRefreshTaskPRs(Exchange& x);
  void handleListComments(Exchange& x);
  void handleAddComment(Exchange& x);
  void handleRunNow(Exchange& x);

  // Runs (runs.cpp).
  void handleListRuns(Exchange& x);
  void handleRunLog(Exchange& x);
  void handleRunEvents(Exchange& x);
  void handleRunResume(Exchange& x);
  void handleCancelRun(Exchange& x);
  std::optional<int64_t> runID(Exchange& x);

  // Human requests (requests.cpp).
  void handleCreateRequest(Exchange& x);
  void handleListRequests(Exchange& x);
  void handleGetRequest(Exchange& x);
  void handleAwaitRequest(Exchange& x);
  void handleRespondRequest(Exchange& x);
  void handleApproveRequest(Exchange& x);
  void handleDenyRequest(Exchange& x);
  std::optional<int64_t> requestID(Exchange& x);
  // GET and POST /mcp.
  void handleMCP(Exchange& x);

  // Settings, accounts, usage and analytics (settings.cpp).
  void registerSettingsRoutes();
  void handleGetConfig(Exchange& x);
  void handlePutConfig(Exchange& x);
  void handleListAccounts(Exchange& x);
  void handleSelectAccount(Exchange& x);
  void handleUsage(Exchange& x);
  void handleUsageHistory(Exchange& x);
  void handleLeaderboard(Exchange& x);
  void handleCostEfficiency(Exchange& x);
  void handleStreak(Exchange& x);
  void handleAchievements(Exchange& x);
  // Loads the configuration from the store again, hands it to the
  // scheduler and broadcasts "status".
  void reloadConfig();
  // Hands the task clean-ups the worktree root the settings now name.
  void applyCleanupRoots(const config::Config& c);

  // Checking a task's branches out into the local clones (checkout.cpp).
  void registerCheckoutRoutes();
  void handleCheckoutTask(Exchange& x);

  // Attachments and captures (files.cpp).
  void registerFileRoutes();
  void handleListAttachments(Exchange& x);
  void handleUploadAttachment(Exchange& x);
  void handleAttachmentData(Exchange& x);
  void handleDeleteAttachment(Exchange& x);
  void handleCreateCapture(Exchange& x);
  void handleListCaptures(Exchange& x);
  void handleGetCapture(Exchange& x);
  void handleCaptureVideo(Exchange& x);
  void handleFinishCapture(Exchange& x);
  void handleCaptureNotes(Exchange& x);

  // Speech-to-text and voice tasks (voice.cpp).
  void registerVoiceRoutes();
  void handleVoiceStatus(Exchange& x);
  void handleVoiceInstall(Exchange& x);
  void handleTranscribe(Exchange& x);
  void handleVoiceTask(Exchange& x);
  void handleVoiceOpen(Exchange& x);

  // Body intake (intake.cpp). Called on the library's thread for the
  // request before its body is read: sets what the intake knows of req and
  // says whether the body is refused unread (its length unsound or over its
  // cap).
  bool classifyBody(const httplib::Request& req);
  // Refuse for a body refused unread (to be answered at once and the
  // connection closed), Stream for an upload or a recording with a body
  // (rerouted to serveStreamed on kStreamedRoute), None for the rest.
  enum class Intake { None, Refuse, Stream };
  Intake intake(httplib::Request& req);
  // The library's handler of kStreamedRoute: puts the request back on its
  // own path, reads an upload whole (at most its cap) or hands a recording's
  // body to its handler, and dispatches.
  void serveStreamed(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  // Whether req's body was refused as over the general cap.
  bool bodyTooLarge(const httplib::Request& req);
  // What the intake found of an upload's body.
  struct UploadBody {
    bool overCap = false;     // over the upload cap, declared or found
    bool readFailed = false;  // it did not arrive whole
  };
  UploadBody uploadBody(const httplib::Request& req);
  // The client's Content-Type, also while its body is being streamed.
  std::string requestContentType(const httplib::Request& req);
  // Hands the body of req to sink as it arrives, once; false when it did
  // not arrive whole or sink stopped it (the connection then closes after
  // the answer).
  bool readStreamed(const httplib::Request& req, const std::function<bool(std::string_view)>& sink);
  // Makes the connection end once res has gone out, whatever the client
  // asked for: nothing unread may be taken for a next request.
  static void closeAfter(httplib::Response& res);

  // Commits the answer to 200 "application/json" and runs work inside the
  // streamed body, so that a wait sees its client go away (StillWanted) and
  // ends with the server (ctx). work returns the whole body.
  using StreamedWork =
      std::function<std::string(const base::CancelToken& ctx, const service::StillWanted& wanted)>;
  void streamJSON(httplib::Response& res, StreamedWork work);

  // The task id of x, or an answer of 400 "invalid task id" and none.
  std::optional<int64_t> taskID(Exchange& x);
  // The decoded body, or an answer of 400 "invalid JSON" and none.
  std::optional<internal::Body> body(Exchange& x);

  store::Store& st_;
  scheduler::Scheduler& sched_;
  caffeinate::Manager* caff_;
  std::shared_ptr<log::Logger> logger_;
  const config::Config cfg_;
  const Options opts_;

  std::shared_ptr<internal::Hub> hub_;
  std::unique_ptr<service::SchedulerGate> gate_;
  std::unique_ptr<service::RequestService> requestSvc_;
  std::unique_ptr<service::RunService> runSvc_;
  std::unique_ptr<mcp::Server> mcpSvc_;
  std::shared_ptr<service::WorktreeCleaner> cleaner_;
  std::unique_ptr<service::TaskService> taskSvc_;
  std::unique_ptr<service::CommentService> commentSvc_;
  std::unique_ptr<service::CaptureService> captureSvc_;
  std::shared_ptr<whisper::Service> speech_;
  std::unique_ptr<prstatus::Prober> prober_;

  internal::Router router_;
  std::vector<HandlerFn> handlers_;  // by route index
  std::vector<unsigned> tells_;      // by route index

  // Fixed at Listen, when the port is known.
  int port_ = 0;
  std::set<std::string> origins_;
  std::optional<internal::HostPort> devHost_;
  std::string devOrigin_;

  internal::KeptTaskList tasks_{st_};

  internal::KeptStatusText keptStatus_;

  internal::FramedServer http_;
  std::shared_ptr<Connections> conns_ = std::make_shared<Connections>();
  base::CancelSource root_;
  std::atomic<bool> listening_{false};
};

}  // namespace quorlane::server
