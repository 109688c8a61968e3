#pragma once

// The daemon's one loopback HTTP server: the JSON API, the event stream and
// the front end, behind a Host check and an origin guard. It also owns the
// services behind the API, the event hub and the pull-request prober, and
// installs the hooks through which the engine pushes changes to clients.
//
// How a request reaches its handler: each connection is read by a loop of
// ours (internal::FramedServer, connection.hpp), which checks a request's
// framing before the library parses it. The routes are ours (internal::Router,
// filled by Impl::registerRoutes), not the HTTP library's. cpp-httplib has
// no hook between reading a body and routing: its pre-routing hook runs
// before the body is read, and its own routes are std::regex patterns per
// method. So no library route claims a path of ours, the library answers
// 404, and its error handler hands the request, body read, to
// Impl::dispatch: Host check, origin guard, body cap, route, handler. A
// handler then never leaves an unread body on the connection to be taken for
// the next request. Uploads and recordings, whose bodies are streamed, come
// through the one library route of ours instead (intake.cpp). The hooks are
// set in Impl::installLibraryHooks (server.cpp).

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/wait_clock.hpp"
#include "caffeinate/caffeinate.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "prstatus/prstatus.hpp"
#include "scheduler/scheduler.hpp"
#include "store/store.hpp"

namespace quorlane::whisper {
class Service;
}

namespace quorlane::server {

// One more origin the guard admits (a development server's), read when the
// server is built.
inline constexpr std::string_view kDevOriginEnv = "QUORLANE_DEV_ORIGIN";

struct Options {
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds{30};
  // How often a quiet stream looks whether its client is still there.
  std::chrono::nanoseconds Liveness = std::chrono::seconds{1};
  // How long a request's head may take once its first byte is in, and how
  // long its body may go without a byte.
  std::chrono::nanoseconds RequestRead = std::chrono::seconds{20};
  // None: the value of QUORLANE_DEV_ORIGIN ("" when unset).
  std::optional<std::string> DevOrigin;
  // The speech-to-text service behind the voice endpoints; none: one of the
  // server's own, never checked or installed until asked.
  std::shared_ptr<whisper::Service> Speech;
  // A configured port of 0 binds any free one (tests); otherwise 0 is out of
  // range like every port outside 1-65535.
  bool AnyFreePort = false;
  // What the human requests' waits go by; null: base::SteadyWaitClock(). It
  // must outlive the server.
  const base::WaitClock* Waits = nullptr;
};

class Server {
 public:
  // Builds the services, the hub and the prober and installs the hooks: the
  // scheduler's broadcast hook (last) and the process-wide notification
  // handler, so one server per process. Starts nothing. The store, the
  // scheduler and the keep-awake manager (which may be null) must outlive the
  // server.
  Server(store::Store& st, scheduler::Scheduler& sched, caffeinate::Manager* caff,
         std::shared_ptr<log::Logger> logger, config::Config cfg, Options opts = {});
  // Stops listening, ends every stream, takes the hooks back and waits for
  // every connection to finish; a hook call already under way on another
  // thread (a run's broadcast) must have returned. The daemon never gets
  // here: it exits while connections may still run.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The prober the serve command starts.
  prstatus::Prober& Prober();

  // Binds 127.0.0.1 at the configured port. The error is the cause alone:
  // "bind: address already in use", or "port <n> out of range (1-65535)"
  // before anything is bound.
  base::Status Listen();
  // "127.0.0.1:<port>" with the bound port (the configured one before Listen).
  std::string Address() const;
  int Port() const;

  // Serves until stop is requested, then stops taking connections and
  // returns at once without waiting for the requests under way. An error
  // only when serving broke down for another reason.
  base::Status Serve(std::stop_token stop);

  // What the handlers of other parts send after their changes: every task
  // ("task"), the 50 newest runs ("run"); nothing when the read fails.
  void BroadcastTasks();
  void BroadcastRuns();
  // The status record of GET /api/status and the "status" event: the
  // scheduler's status with pending_request_count last.
  base::json::Value StatusPayload();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlane::server
