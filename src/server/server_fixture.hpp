#pragma once

// The server on a loopback port over a real store and a scheduler whose loop
// never runs, with raw-socket clients for what a client library would hide.
// Shared by the endpoint tests of this folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caffeinate/caffeinate.hpp"
#include "notify/notify.hpp"
#include "scheduler/scheduler.hpp"
#include "server/server.hpp"
#include "support/daemon.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"
#include "usage/usage.hpp"

namespace quorlane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Raw HTTP.

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return !Header(name).empty(); }
  ojson Json() const { return ojson::parse(body, nullptr, false); }
  std::string Error() const {
    auto j = Json();
    return j.is_object() && j.contains("error") && j["error"].is_string()
               ? j["error"].get<std::string>()
               : "<no error in " + body + ">";
  }
};

inline std::string lowerCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One answer at the front of buf, which it takes off; none while incomplete.
// A HEAD answer has no body whatever its Content-Length says.
inline std::optional<Reply> takeReply(std::string& buf, bool head) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply r;
  std::string_view h(buf.data(), end);
  size_t lineEnd = h.find("\r\n");
  std::string_view statusLine = h.substr(0, lineEnd);
  if (statusLine.size() < 12) return std::nullopt;
  r.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  while (lineEnd != std::string_view::npos) {
    h.remove_prefix(lineEnd + 2);
    lineEnd = h.find("\r\n");
    std::string_view line = h.substr(0, lineEnd);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace(lowerCase(std::string(line.substr(0, colon))), std::string(value));
  }
  size_t pos = end + 4;
  if (!head && r.Header("Transfer-Encoding") == "chunked") {
    while (true) {
      size_t crlf = buf.find("\r\n", pos);
      if (crlf == std::string::npos) return std::nullopt;
      size_t size = std::stoul(buf.substr(pos, crlf - pos), nullptr, 16);
      if (buf.size() < crlf + 2 + size + 2) return std::nullopt;
      r.body.append(buf, crlf + 2, size);
      pos = crlf + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (!head && r.Has("Content-Length")) {
    size_t len = std::stoul(r.Header("Content-Length"));
    if (buf.size() < pos + len) return std::nullopt;
    r.body = buf.substr(pos, len);
    pos += len;
  }
  buf.erase(0, pos);
  return r;
}

// A client socket on 127.0.0.1 that reads only when told to.
class Conn {
 public:
  // rcvbuf > 0 shrinks the receive buffer, so that a client that never reads
  // soon stops the server's writes.
  explicit Conn(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads once, waiting until deadline: bytes read, 0 at the end of the
  // stream, -1 when nothing came in time.
  ssize_t ReadSome(Clock::time_point deadline) {
    if (eof_) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return 0;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  // The next answer; none when it did not arrive in time.
  std::optional<Reply> Read(std::chrono::milliseconds timeout = testutil::kPatience,
                            bool head = false) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      if (auto r = takeReply(buf_, head)) return r;
      if (ReadSome(deadline) <= 0) return std::nullopt;
    }
  }

  // Whether the server closed the connection within timeout; what came
  // before stays in Buffer.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      ssize_t n = ReadSome(deadline);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  std::string& Buffer() { return buf_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

inline std::string request(std::string_view method, std::string_view path, int port,
                           std::string_view body = "", std::string_view extraHeaders = "",
                           bool withLength = true) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  r += extraHeaders;
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// ---------------------------------------------------------------------------
// The event stream as a browser reads it.

struct Sse {
  std::string type;
  std::string data;
};

class EventStream {
 public:
  explicit EventStream(int port, int rcvbuf = 0) : port_(port), conn_(port, rcvbuf) {}

  // Sends the request and reads the answer's head.
  bool Open(std::chrono::milliseconds timeout = testutil::kPatience) {
    if (!conn_.Send(request("GET", "/api/events", port_, "", "", false))) return false;
    auto deadline = Clock::now() + timeout;
    while (conn_.Buffer().find("\r\n\r\n") == std::string::npos) {
      if (conn_.ReadSome(deadline) <= 0) return false;
    }
    std::string& b = conn_.Buffer();
    size_t end = b.find("\r\n\r\n") + 4;
    std::string headOnly = b.substr(0, end);
    raw_ = b.substr(end);
    b.clear();
    head_ = takeReply(headOnly, true).value_or(Reply{});
    decode();
    return head_.status != 0;
  }

  // Opens without reading anything ever after.
  bool SendOnly() { return conn_.Send(request("GET", "/api/events", port_, "", "", false)); }

  const Reply& Head() const { return head_; }
  // The stream's text after the head with the chunk framing taken off.
  const std::string& Text() const { return text_; }
  int Heartbeats() const { return heartbeats_; }

  std::optional<Sse> Next(std::chrono::milliseconds timeout = testutil::kPatience) {
    auto deadline = Clock::now() + timeout;
    while (events_.empty()) {
      if (!pump(deadline)) return std::nullopt;
    }
    Sse e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  // Reads on until the server ends the stream; false when it is still open
  // at timeout. Events that come first stay for Next.
  bool EndsWithin(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      const ssize_t n = conn_.ReadSome(deadline);
      if (n == 0) return true;
      if (n < 0) return false;
      raw_ += conn_.Buffer();
      conn_.Buffer().clear();
      decode();
    }
  }

  // The next event of that type; the others before it are skipped.
  std::optional<Sse> NextOf(std::string_view type,
                            std::chrono::milliseconds timeout = testutil::kPatience) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto e = Next(std::max(left, 0ms));
      if (!e || e->type == type) return e;
    }
  }

  // Reads until at least n heartbeats came; false when time ran out.
  bool WaitHeartbeats(int n, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (heartbeats_ < n) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  void Close() { conn_.Close(); }

 private:
  // Reads more, takes the chunks apart and splits the blocks.
  bool pump(Clock::time_point deadline) {
    if (conn_.ReadSome(deadline) <= 0) return false;
    raw_ += conn_.Buffer();
    conn_.Buffer().clear();
    decode();
    return true;
  }

  // Moves complete chunks into text_ and complete blocks into events_.
  void decode() {
    while (true) {
      size_t crlf = raw_.find("\r\n");
      if (crlf == std::string::npos) break;
      size_t size = std::stoul(raw_.substr(0, crlf), nullptr, 16);
      if (raw_.size() < crlf + 2 + size + 2) break;
      text_.append(raw_, crlf + 2, size);
      pending_.append(raw_, crlf + 2, size);
      raw_.erase(0, crlf + 2 + size + 2);
    }
    while (true) {
      size_t end = pending_.find("\n\n");
      if (end == std::string::npos) break;
      std::string block = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      if (block.starts_with(":")) {
        ++heartbeats_;
        continue;
      }
      Sse e;
      for (const auto& line : testutil::SplitOn(block, '\n')) {
        if (line.starts_with("event: ")) e.type = line.substr(7);
        if (line.starts_with("data: ")) e.data = line.substr(6);
      }
      events_.push_back(std::move(e));
    }
  }

  int port_;
  Conn conn_;
  Reply head_;
  std::string raw_;
  std::string text_;
  std::string pending_;
  std::deque<Sse> events_;
  int heartbeats_ = 0;
};

inline std::vector<std::string> keysOf(const ojson& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// ---------------------------------------------------------------------------

// A launch that waits until the test lets it go, then reports one change of
// its run the way a real run does and returns.
class HeldLaunches {
 public:
  runner::RunFunc Func() {
    return [this](const base::CancelToken& cancel, store::Store& st, const config::Config&,
                  const domain::Task& task, const std::optional<domain::Run>&,
                  const runner::Params& params, std::shared_ptr<log::Logger>) -> base::Status {
      {
        std::unique_lock lk(mu_);
        ++started_;
        cv_.notify_all();
        while (!released_ && !cancel.Cancelled()) cv_.wait_for(lk, 10ms);
      }
      if (auto run = st.CreateRun(task.ID, "", "quorlane/held", task.RepoPath, "", 1); run) {
        (void)st.SetRunStatus(run->ID, "succeeded");
      }
      if (params.OnRunMutation) params.OnRunMutation(task.ID);
      return {};
    };
  }
  bool WaitStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testutil::kPatience, [&] { return started_ >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

class ServerTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = dir_.path();
    std::filesystem::create_directories(root_ / "data");
    logger_ = log::New((root_ / "quorlane.log").string(), false);
    cfg_.Port = 0;  // any free one
    cfg_.UsageURL = testutil::DeadURL("/api/oauth/usage");
    cfg_.DataDir = (root_ / "data").string();
    cfg_.DryRun = true;  // run-now needs no agent binary on the PATH
    cfg_.PollIntervalSec = 3600;
    cfg_.SizeEstimates = config::DefaultSizeEstimates();
    usage_ = std::make_unique<usage::Client>(cfg_.UsageURL, base::HttpClient(1s));
    sched_ =
        std::make_unique<scheduler::Scheduler>(*store_, cfg_, *usage_, logger_, base::SystemClock(),
                                               scheduler::Options{.LaunchFunc = launches_.Func()});
    if (withCaffeinate_) {
      std::string tool = (root_ / "caffeinate").string();
      testutil::WriteFile(tool, "#!/bin/sh\nexec sleep 300\n", std::filesystem::perms(0755));
      setenv(std::string(caffeinate::kToolPathEnv).c_str(), tool.c_str(), 1);
      caff_ = std::make_unique<caffeinate::Manager>(logger_);
      unsetenv(std::string(caffeinate::kToolPathEnv).c_str());
    }
    server_ = std::make_unique<Server>(*store_, *sched_, caff_.get(), logger_, cfg_,
                                       Options{.Heartbeat = heartbeat_,
                                               .Liveness = 50ms,
                                               .RequestRead = requestRead_,
                                               .DevOrigin = std::string(),
                                               .Speech = speech_,
                                               .AnyFreePort = true,
                                               .Waits = waits_});
    ASSERT_OK(server_->Listen());
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
    serve_ = std::jthread([this](std::stop_token stop) { served_ = server_->Serve(stop); });
  }

  void TearDown() override {
    StopServing();
    launches_.Release();
    server_.reset();
    sched_.reset();
    caff_.reset();
  }

  void StopServing() {
    if (!serve_.joinable()) return;
    serve_.request_stop();
    serve_.join();
  }

  // One request through the client library, as the front end sends it.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const httplib::Headers& headers = {}) {
    const bool withBody = method != "GET" && method != "HEAD";
    return Send(method, path, withBody ? body : "", withBody ? "application/json" : "", headers);
  }

  // One request with a body of the given type ("" sends no Content-Type).
  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& contentType, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    req.body = body;
    if (!contentType.empty()) req.set_header("Content-Type", contentType);
    auto res = c.send(req);
    Reply r;
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return r;
    }
    r.status = res->status;
    for (const auto& [k, v] : res->headers) r.headers.emplace(lowerCase(k), v);
    r.body = res->body;
    return r;
  }

  // One request over a fresh raw connection.
  std::optional<Reply> Raw(const std::string& text, bool head = false) {
    Conn c(port_);
    if (!c.Connected() || !c.Send(text)) return std::nullopt;
    return c.Read(testutil::kPatience, head);
  }

  int64_t Create(const std::string& title, const std::string& status = "queued",
                 const std::string& repo = "/repo") {
    auto t = store_->CreateTask(title, "prompt of " + title, repo, "medium", "", "queued");
    EXPECT_OK(t);
    if (!t) return 0;
    if (status != "queued") {
      EXPECT_OK(store_->SetTaskStatus(t->ID, status));
    }
    return t->ID;
  }

  std::string TaskStatus(int64_t id) {
    auto t = store_->GetTask(id);
    return t ? t->Status : "<" + t.error().message + ">";
  }

  ojson TaskList() { return Call("GET", "/api/tasks").Json(); }

  // A notification with a text of its own, through the process-wide hook.
  static void Mark(const std::string& text) { ASSERT_OK(notify::Review("QL0", text, "")); }

  // The next event on s must be the marker: nothing else was sent before it.
  static void ExpectOnlyMarkerNext(EventStream& s, const std::string& text) {
    Mark(text);
    auto e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "notification") << e->data;
    EXPECT_NE(e->data.find(text), std::string::npos) << e->data;
  }

  std::filesystem::path root_;
  std::shared_ptr<log::Logger> logger_;
  config::Config cfg_;
  std::unique_ptr<usage::Client> usage_;
  HeldLaunches launches_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  bool withCaffeinate_ = false;
  std::unique_ptr<caffeinate::Manager> caff_;
  std::chrono::nanoseconds heartbeat_ = 30s;
  std::chrono::nanoseconds requestRead_ = 20s;
  std::shared_ptr<whisper::Service> speech_;  // none: the server's own
  const base::WaitClock* waits_ = nullptr;    // none: the steady clock
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::jthread serve_;
  base::Status served_;
};

}  // namespace
}  // namespace quorlane::server
