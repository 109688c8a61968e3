// The daemon's /mcp endpoint driven by the MCP TypeScript SDK client (the one
// agents are built on) in a Node process, against the real binary. The
// script (mcp_sdk/client.mjs) reports what it saw as one JSON line; the
// checks are here, together with the request's state read back over the API.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/daemon.hpp"

namespace quorlane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testutil::DaemonProcess;
using testutil::ExpectCleanStop;

constexpr std::string_view kQuestion = "Which colour?";
constexpr std::string_view kContext = "The button can be red or blue.";

class McpSdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>(QUORLANE_BINARY, std::vector<std::string>{"serve"},
                                              world_.Env(world_.Data()), world_.Root());
    ASSERT_TRUE(
        daemon_->WaitForLog("quorlane serving on 127.0.0.1:" + std::to_string(world_.Port())));
    api_ = std::make_unique<httplib::Client>("127.0.0.1", world_.Port());
    api_->set_connection_timeout(10, 0);
    api_->set_read_timeout(60, 0);
  }

  // SIGTERM ends the daemon with 0 and no sanitizer has anything to say.
  void TearDown() override {
    if (!daemon_ || daemon_->Exited()) return;
    api_.reset();
    ExpectCleanStop(*daemon_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(world_.Port()); }

  json get(const std::string& path) {
    auto r = api_->Get(path);
    if (!r) ADD_FAILURE() << "GET " << path << ": " << httplib::to_string(r.error());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << "GET " << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }

  // Node in a clean environment: the PATH it was found on, the world's HOME
  // and TMPDIR, nothing else (no proxies, no npm settings of the developer).
  base::Result<base::ProcessResult> runClient(int64_t taskID) {
    const char* path = std::getenv("PATH");
    base::Command cmd;
    cmd.argv = {"node", std::string(QUORLANE_MCP_SDK_DIR) + "/client.mjs", base(),
                std::to_string(taskID), base()};
    cmd.dir = QUORLANE_MCP_SDK_DIR;
    cmd.env = std::vector<std::string>{"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                       "HOME=" + world_.Home(), "TMPDIR=" + world_.Tmp()};
    cmd.timeout = 240s;
    return base::RunProcess(cmd);
  }

  testutil::DaemonWorld world_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<httplib::Client> api_;
};

TEST_F(McpSdkTest, ConnectsListsCapturesAsksParksAndReattaches) {
  auto created = api_->Post("/api/tasks", R"({"title":"needs a human","status":"backlog"})",
                            "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const int64_t taskID = json::parse(created->body)["id"].get<int64_t>();

  ASSERT_TRUE(fs::exists(fs::path(QUORLANE_MCP_SDK_DIR) / "node_modules" / ".package-lock.json"))
      << "the SDK is not installed in " << QUORLANE_MCP_SDK_DIR
      << ": run this test through ctest, whose mcp_sdk_npm_ci set-up installs it";
  auto run = runClient(taskID);
  ASSERT_TRUE(run) << run.error().message
                   << " (the SDK client test needs Node.js 20.19 or later on PATH)";
  ASSERT_TRUE(run->Success()) << "node client.mjs: " << run->Check().error().message << "\n"
                              << run->stderr_data << run->stdout_data << "\ndaemon log:\n"
                              << daemon_->Log();
  const json out = json::parse(run->stdout_data, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run->stdout_data;
  SCOPED_TRACE(out.dump(2));

  // Initialize: the fixed version whatever the SDK offered, stateless.
  EXPECT_EQ(out["protocolVersion"], "2025-03-26");
  EXPECT_EQ(out["server"], json::parse(R"({"name":"quorlane-human-loop","version":"1.0.0"})"));
  EXPECT_EQ(out["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_TRUE(out["sessionId"].is_null());
  EXPECT_EQ(out["transportErrors"], json::array());

  // What went over the wire: one POST per message, no session header either
  // way, the version header once negotiated, and no GET stream (the 204 to
  // notifications/initialized keeps the SDK from opening one).
  std::vector<std::string> rpcs;
  for (const json& e : out["exchanges"]) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["method"], "POST");
    EXPECT_TRUE(e["session"].is_null());
    EXPECT_TRUE(e["sessionReply"].is_null());
    rpcs.push_back(e["rpc"].is_string() ? e["rpc"].get<std::string>() : "?");
    if (e["rpc"] == "notifications/initialized") {
      EXPECT_EQ(e["status"], 204);
    } else {
      EXPECT_EQ(e["status"], 200);
      EXPECT_EQ(e["contentType"], "application/json");
    }
    if (e["rpc"] != "initialize") {
      EXPECT_EQ(e["protocol"], "2025-03-26");
    }
  }
  EXPECT_EQ(rpcs, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                            "tools/call", "tools/call", "tools/call"}));

  EXPECT_EQ(out["tools"], json::parse(R"(["ask_human","await_request","request_demo",
                                           "list_capture_targets","capture_screen"])"));

  // The capture tool refuses in its fixed text, status first.
  const json& capture = out["capture"];
  EXPECT_EQ(capture["isError"], true);
  EXPECT_EQ(capture["payload"]["status"], "unavailable");
  EXPECT_TRUE(
      capture["text"].get<std::string>().starts_with(R"({"status":"unavailable","error":")"))
      << capture["text"];

  // The question waits its 5 s, then parks.
  const json& ask = out["ask"];
  EXPECT_EQ(ask["isError"], false);
  ASSERT_TRUE(ask["payload"].is_object()) << ask["text"];
  EXPECT_EQ(ask["payload"]["status"], "parked");
  EXPECT_NE(ask["payload"]["instructions"].get<std::string>().find("RESULT: WAITING_HUMAN"),
            std::string::npos);
  EXPECT_GE(out["askMs"].get<int64_t>(), 4900) << "ask_human returned before its wait";
  const int64_t requestID = ask["payload"]["request_id"].get<int64_t>();
  const json& parked = out["afterAsk"];
  EXPECT_EQ(parked["status"], "pending");
  EXPECT_EQ(parked["live"], false) << "the ended wait left the request live";
  EXPECT_EQ(parked["task_id"], taskID);
  EXPECT_EQ(parked["run_id"], 0);
  EXPECT_EQ(parked["kind"], "question");
  EXPECT_EQ(parked["title"], kQuestion);
  EXPECT_EQ(parked["body"], std::string(kQuestion) + "\n\n---\n\n" + std::string(kContext));

  // The re-attached wait held the request and ended with the answer, long
  // before its own 60 s.
  EXPECT_EQ(out["liveWhileWaiting"], true);
  const json& answered = out["answered"];
  EXPECT_EQ(answered["isError"], false);
  const std::string reply = "**Result:** blue\n\nUse the blue one.";
  EXPECT_EQ(answered["payload"], (json{{"request_id", requestID},
                                       {"status", "answered"},
                                       {"reply", reply},
                                       {"result", "blue"}}));
  EXPECT_LT(out["answerToResultMs"].get<int64_t>(), 30000) << "the wait ran to its deadline";

  // The daemon's side: answered, no longer live, the reply stored as the
  // user's comment, and the capture created nothing.
  const json req = get("/api/requests/" + std::to_string(requestID));
  EXPECT_EQ(req["status"], "answered");
  EXPECT_EQ(req["live"], false);
  EXPECT_EQ(req["response_comment_id"], out["comment"]["id"]);
  const json all = get("/api/requests");
  ASSERT_TRUE(all.is_array()) << all;
  EXPECT_EQ(all.size(), 1u) << all;
  const json comments = get("/api/tasks/" + std::to_string(taskID) + "/comments");
  ASSERT_TRUE(comments.is_array()) << comments;
  ASSERT_EQ(comments.size(), 1u) << comments;
  EXPECT_EQ(comments[0]["id"], out["comment"]["id"]);
  EXPECT_EQ(comments[0]["body"], reply);
  EXPECT_EQ(comments[0]["author"], "user");
}

}  // namespace
}  // namespace quorlane::e2e
