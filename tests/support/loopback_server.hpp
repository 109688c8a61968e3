#pragma once

// A cpp-httplib server on a loopback address (127.0.0.1 unless told
// otherwise) and a free port, serving on its own thread for the life of the
// object. Register handlers on Server() before Start().

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/testutil.hpp"

namespace quorlane::testutil {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::string host = "127.0.0.1") : host_(std::move(host)) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { Stop(); }

  httplib::Server& Server() { return server_; }

  // Binds and starts serving; the socket listens before this returns, so
  // requests made right after it queue until the accept loop runs.
  bool Start() {
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    if (!Eventually([&] { return server_.is_running(); }, "the accept loop to run")) return false;
    // The library sets up a static of its own on the first request it parses
    // and is not built for ThreadSanitizer, which takes that unseen start-up
    // for a race when a test's first two requests arrive at once. One request
    // no handler answers (a 404) orders it before the test's own.
    httplib::Client(host_, port_).Get("/.loopback-server-warm-up");
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int Port() const { return port_; }
  std::string URL(const std::string& path) const {
    bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + path;
  }

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quorlane::testutil
