#pragma once

// The agent's line to the developer: a Model Context Protocol server
// (JSON-RPC 2.0, one request per HTTP POST) with five tools. Three create or
// re-attach to human requests and wait for the answer; two report that
// screen capture is unavailable. Knows no HTTP library: the server hands in
// the method, the body and the query's task and run, and writes the answer;
// a call that may wait comes back as work to run once the answer's status
// line is out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "service/service.hpp"

namespace quorlane::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kServerName = "quorlane-human-loop";
inline constexpr std::string_view kServerVersion = "1.0.0";

// An answer to send as it is.
struct Answer {
  int Status = 200;
  std::string ContentType;  // "" with an empty body
  std::string Body;
};

// A tool call that waits: its answer is always 200 "application/json", and
// Run produces the body. stillWanted is asked at every tick of the wait.
using Deferred = std::function<std::string(const base::CancelToken& ctx,
                                           const service::StillWanted& stillWanted)>;

struct Reply {
  std::optional<Answer> Now;  // set, or else Later
  Deferred Later;
};

// The five tool descriptions, in their fixed order; built once. Keys come
// out in byte order, as in every object here but the envelope.
const nlohmann::json& ToolDefinitions();

class Server {
 public:
  // The service must outlive the server.
  explicit Server(service::RequestService& requests);

  // GET: the endpoint event ("event: endpoint\ndata: {"url":"/mcp"}\n\n",
  // text/event-stream). POST: one JSON-RPC request; notifications/initialized
  // answers 204 and every other notification 202, both with an empty body;
  // everything else 200 with the response envelope, whose id is the
  // request's id text as received ("id":null counts as an id). Only the
  // first JSON value of the body is read; a member that is null reads as
  // absent, except the id. A tool call that waits comes back as Later once
  // its request exists; its quick failures come back Now. task and run are
  // the query's values (0 when absent or unparsable). Other methods: 405
  // {"error":"method not allowed"}.
  Reply Handle(std::string_view method, std::string_view body, int64_t task, int64_t run);

 private:
  Reply post(std::string_view body, int64_t task, int64_t run);
  Reply callTool(const std::string& rawID, const std::string& name, const nlohmann::json* args,
                 std::optional<std::string_view> rawArgs, int64_t task, int64_t run);
  Reply ask(const std::string& rawID, const nlohmann::json& args, int64_t task, int64_t run);
  Reply demo(const std::string& rawID, const nlohmann::json& args,
             std::optional<std::string_view> rawArgs, int64_t task, int64_t run);
  Reply reattach(const std::string& rawID, const nlohmann::json& args, int64_t task);
  // The wait of a tool call on the request, answered as the envelope body.
  Deferred wait(std::string rawID, int64_t requestID, int64_t waitSec);

  service::RequestService& requests_;
};

}  // namespace quorlane::mcp
