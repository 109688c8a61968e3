#pragma once

// The pieces of the HTTP server that need no socket: the route table, the
// request checks in front of it, body decoding, the error mapping and the
// event hub. The server (server.cpp) puts them on the HTTP library.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "server/shared_text.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quorlane::server::internal {

// ---------------------------------------------------------------------------
// Answers.

// Status, "application/json" and the value with the wire encoder and one
// line feed.
void writeJSON(httplib::Response& res, int status, const base::json::Value& v);
void writeJSON(httplib::Response& res, int status, const nlohmann::json& v);
// The same for a body already encoded (with its line feed), moved in.
void writeJSONBody(httplib::Response& res, int status, std::string body);
// The same for a body in shared pieces, with a newline after it; the pieces
// are sent as they are, not copied into one string.
void writeJSONBody(httplib::Response& res, int status, std::shared_ptr<const SharedText> body);
// {"error": message}
void writeError(httplib::Response& res, int status, std::string_view message);
// {"status": word}
void writeStatus(httplib::Response& res, int status, std::string_view word);
// The first service refusal found: 400 with its message, 404 "<entity> not
// found", 409 with its message; any other error 500 with its text.
void serviceError(httplib::Response& res, const base::Error& err);
// The status and message serviceError answers.
std::pair<int, std::string> serviceErrorAnswer(const base::Error& err);

// Each record of items by the ToJson of its own namespace (found by
// argument-dependent lookup), in order: [] for none, never null.
template <class Range>
base::json::Value listJSON(const Range& items) {
  base::json::Value list = base::json::Value::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

// A path value as a base-10 signed 64-bit integer; an optional leading sign,
// nothing else (no blanks, no overflow).
std::optional<int64_t> pathID(std::string_view s);

// ---------------------------------------------------------------------------
// Request bodies: the first JSON value of the body, which must be an object
// (or null, which reads as an empty one); what follows it is not read.
// Unknown keys are ignored; a key that is absent or null leaves the field
// as it was; a key of the wrong type fails the whole decoding.

class Body {
 public:
  // None for an empty body, one that is not JSON or not an object.
  static std::optional<Body> Decode(std::string_view raw);

  // Each returns false when the key holds the wrong type.
  bool Text(const char* key, std::string& out) const;
  bool Int(const char* key, int64_t& out) const;
  bool Number(const char* key, double& out) const;
  bool Bool(const char* key, bool& out) const;
  // null elements read as 0.
  bool IntList(const char* key, std::vector<int64_t>& out) const;
  // An absent key or null leaves none.
  bool OptionalText(const char* key, std::optional<std::string>& out) const;
  // Text, moving the value out rather than copying it (a task's text may be
  // tens of megabytes); the body holds an empty text there afterwards.
  bool TakeText(const char* key, std::string& out);
  // The raw value of a key; null when absent.
  const nlohmann::json& Raw(const char* key) const;
  const nlohmann::json& Object() const { return obj_; }

 private:
  explicit Body(nlohmann::json obj) : obj_(std::move(obj)) {}
  const nlohmann::json* find(const char* key) const;
  nlohmann::json obj_;
};

// ---------------------------------------------------------------------------
// Routes. A pattern is a path of literal segments and "{id}", which matches
// one non-empty segment. A GET route also answers HEAD.

struct Match {
  int route = -1;                  // index into the table; -1 for none
  std::string id;                  // the {id} segment, "" when the pattern has none
  std::vector<std::string> allow;  // for a path known only under other methods
};

class Router {
 public:
  // Registration order is kept; returns the route's index.
  int Add(std::string_view method, std::string_view pattern);
  // The best route for method and path: among the routes whose pattern
  // matches the path and whose method matches, the most specific (a literal
  // segment beats {id} at the first segment where they differ). When none
  // matches the method, allow lists every method the path is routed under
  // (GET brings HEAD), sorted, plus GET and HEAD when fallbackGet: then
  // route is -1. When fallbackGet and the method is GET or HEAD, a path
  // without a GET route gives route -2 (the front end).
  Match Find(std::string_view method, std::string_view path, bool fallbackGet) const;

  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{id}" for the wildcard
  };
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

inline constexpr int kFallbackRoute = -2;

// "DELETE, GET, HEAD"
std::string joinAllow(const std::vector<std::string>& methods);

// ---------------------------------------------------------------------------
// Checks before routing.

struct HostPort {
  std::string host;  // lower case, IPv6 without brackets
  int port = 0;
};

// The host and port of an origin such as "http://localhost:3000" (the port
// implied by the scheme when absent); none for anything else.
std::optional<HostPort> parseOrigin(std::string_view origin);

// Whether a Host header names this server: 127.0.0.1, localhost or [::1]
// with the port, or the host and port of the development origin; letter
// case ignored; a missing port means 80.
bool hostAllowed(std::string_view hostHeader, int port, const std::optional<HostPort>& dev);

// The origin guard's allow-list for a port.
std::set<std::string> allowedOrigins(int port, std::string_view devOrigin);

// Paths the guard looks at: "/api/..." , "/health", "/mcp" and "/mcp/...".
bool guarded(std::string_view path);

struct GuardVerdict {
  enum Kind { Pass, Refuse, Preflight } kind = Pass;
  int status = 0;                                            // for Refuse (403) and Preflight (204)
  std::string error;                                         // for Refuse
  std::vector<std::pair<std::string, std::string>> headers;  // to set on the answer
  std::vector<std::string> vary;                             // to add to Vary
};

GuardVerdict checkOrigin(const std::set<std::string>& allowed, std::string_view method,
                         std::string_view path, std::string_view origin,
                         std::string_view secFetchSite);

// ---------------------------------------------------------------------------
// Server-sent events.

inline constexpr size_t kClientQueueCapacity = 64;

// Readings per page of a streamed usage history; a shorter answer goes out
// whole.
inline constexpr int64_t kUsageHistoryPage = 2000;

struct Event {
  std::string type;
  // "event: <type>\ndata: <json>\n\n", made once and written as it is by
  // every client's stream: a task list runs to megabytes, and its pieces
  // are those of the kept list.
  std::shared_ptr<const SharedText> frame;

  // The compact JSON inside the frame.
  std::string Data() const;
};

// The event of type with data, the compact JSON, in its frame.
Event MakeEvent(std::string_view type, std::string_view data);
// The same, sharing data's pieces.
Event MakeEvent(std::string_view type, const SharedText& data);

// Whether an event of type carries a whole state ("task", "status",
// "usage"): a newer one leaves nothing of an older one worth showing.
bool IsStateEvent(std::string_view type);

// Events a full queue turned away, or let a newer one of their kind push
// out, in this process so far: tests see by it that a stalled stream's
// queue filled and stayed bounded.
uint64_t DroppedEvents();

// One stream's queue: bounded, first in first out; offers never wait.
// When it is full, a state event takes the place of the newest queued one
// of its kind, at the end of the queue, so the client's last state is the
// last one sent; any other event is turned away.
class ClientQueue {
 public:
  explicit ClientQueue(size_t capacity = kClientQueueCapacity) : capacity_(capacity) {}

  // False when closed, or when full and nothing of e's kind can make room
  // (the client misses the event).
  bool Offer(const Event& e);
  void Close();

  enum class Next { Event, Closed, Timeout };
  // Takes the oldest event, waiting until deadline at most.
  Next Take(Event& out, std::chrono::steady_clock::time_point deadline);

 private:
  // Takes out the newest queued event e supersedes; false when none.
  bool dropSupersededBy(const Event& e);

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

class Hub {
 public:
  using Unsubscribe = std::function<void()>;

  // A new queue in the set and the function that takes it out and closes it
  // (safe to call more than once; the hub must outlive it).
  std::pair<std::shared_ptr<ClientQueue>, Unsubscribe> Subscribe();
  // Encodes and frames once, then offers to every queue under the lock.
  void Broadcast(std::string_view type, const base::json::Value& payload);
  void Broadcast(std::string_view type, const nlohmann::json& payload);
  // A payload already in the wire form.
  void BroadcastEncoded(std::string_view type, std::string_view encoded);
  void BroadcastEncoded(std::string_view type, const SharedText& encoded);
  size_t Clients();
  // Closes and forgets every queue; later subscriptions still work.
  void CloseAll();

 private:
  void send(const Event& e);

  std::mutex mu_;
  std::set<std::shared_ptr<ClientQueue>> clients_;
};

// Where a stream writes; both may block while the client is slow.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Writes the parts one after the other as one write; false once the
  // client is gone.
  virtual bool Write(std::span<const std::string_view> parts) = 0;
  virtual bool Alive() = 0;
};

// The stream's loop: each event as "event: <type>\ndata: <json>\n\n", a
// ": heartbeat\n\n" comment every heartbeat interval, a look at the
// connection after every quiet liveness interval. Returns when the queue is
// closed, a write fails or the client is gone.
void runStream(ClientQueue& q, StreamSink& sink, std::chrono::nanoseconds heartbeat,
               std::chrono::nanoseconds liveness);

// ---------------------------------------------------------------------------
// Threads.

// Lowers the calling thread's priority to niceness nice for the guard's
// life and gives the old one back after. Raising it again is refused
// without CAP_SYS_NICE (or an RLIMIT_NICE that allows it): then the thread
// keeps the lowered one, which is why a guard lives only on a connection's
// own thread, around what ends that connection.
class LoweredPriority {
 public:
  explicit LoweredPriority(int nice);
  ~LoweredPriority();
  LoweredPriority(const LoweredPriority&) = delete;
  LoweredPriority& operator=(const LoweredPriority&) = delete;

 private:
  int tid_;
  std::optional<int> old_;
};

}  // namespace quorlane::server::internal
