#pragma once

// The daemon's event stream read off a raw socket, so a test sees the bytes
// and can stall a reader.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/loopback_conn.hpp"

namespace quorlane::testutil {

struct Event {
  std::string name, data;
  std::string block;  // the lines as sent, without the blank line that ends them
};

// GET /api/events on a connection of its own. The answer is chunked; the
// stream undoes the chunking and cuts the body at blank lines.
class EventStream {
 public:
  explicit EventStream(int port, int rcvbuf = 0) : conn_(port, rcvbuf) {
    conn_.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAccept: text/event-stream\r\n\r\n");
  }

  // The status line and headers, once they arrived whole.
  std::optional<std::string> Head(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (head_.empty()) {
      if (size_t end = raw_.find("\r\n\r\n"); end != std::string::npos) {
        head_ = raw_.substr(0, end + 2);
        rawPos_ = end + 4;
        break;
      }
      if (conn_.Read(raw_, deadline) != LoopbackConn::Got::Data) return std::nullopt;
    }
    return head_;
  }

  // The next event; heartbeats are skipped. None when the limit passed or
  // the stream ended (Ended tells which).
  std::optional<Event> Next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!Head(limit)) return std::nullopt;
    while (true) {
      dechunk();
      if (auto e = cut()) return e;
      if (ended_) return std::nullopt;
      switch (conn_.Read(raw_, deadline)) {
        case LoopbackConn::Got::Data:
          break;
        case LoopbackConn::Got::Timeout:
          return std::nullopt;
        case LoopbackConn::Got::Closed:
          ended_ = true;
          break;
      }
    }
  }

  bool Ended() const { return ended_; }
  // Body bytes that arrived and form no whole event yet.
  std::string_view Unparsed() {
    dechunk();
    return std::string_view(body_).substr(bodyPos_);
  }

 private:
  void dechunk() {
    while (!ended_) {
      size_t eol = raw_.find("\r\n", rawPos_);
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(raw_.substr(rawPos_, eol - rawPos_), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        break;
      }
      if (raw_.size() < eol + 2 + size + 2) break;
      body_.append(raw_, eol + 2, size);
      rawPos_ = eol + 2 + size + 2;
    }
    compact(raw_, rawPos_);
  }

  std::optional<Event> cut() {
    while (true) {
      size_t end = body_.find("\n\n", bodyPos_);
      if (end == std::string::npos) return std::nullopt;
      Event e;
      e.block = body_.substr(bodyPos_, end - bodyPos_);
      bodyPos_ = end + 2;
      compact(body_, bodyPos_);
      if (e.block.starts_with(":")) continue;  // a comment: the heartbeat
      size_t nl = e.block.find('\n');
      std::string_view first = std::string_view(e.block).substr(0, nl);
      if (first.starts_with("event: ")) e.name = first.substr(7);
      if (nl != std::string::npos && std::string_view(e.block).substr(nl + 1).starts_with("data: "))
        e.data = e.block.substr(nl + 7);
      return e;
    }
  }

  static void compact(std::string& s, size_t& pos) {
    if (pos < (1u << 20)) return;
    s.erase(0, pos);
    pos = 0;
  }

  LoopbackConn conn_;
  std::string raw_, head_, body_;
  size_t rawPos_ = 0, bodyPos_ = 0;
  bool ended_ = false;
};

}  // namespace quorlane::testutil
