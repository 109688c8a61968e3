#pragma once

// The HTTP library's server on a connection loop of our own. The library
// reads each request of a connection through a fresh buffered stream, so
// the bytes of a second request sent in the same write are lost with the
// first one's buffer; and it reads a request by its own lenient rules with
// the 15-minute deadline its answers need. Here one buffer lives as long as
// the connection, every head is read and checked (framing.hpp) before the
// library sees it, a chunked body reaches the library re-framed by us, and
// reading a request has a deadline of its own. The library still parses,
// routes and answers every request that gets through.
//
// One thread serves one connection (server.cpp's task queue): the request
// being read is this thread's.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace quorlane::server::internal {

class FramedServer final : public httplib::Server {
 public:
  // readDeadline: how long a request head may take to arrive once its first
  // byte is in, and how long a body may go without a byte.
  explicit FramedServer(std::chrono::milliseconds readDeadline) : readDeadline_(readDeadline) {}

  // Caps the body of the request this thread is reading: a chunk that would
  // carry it past cap is refused before a byte of its data is read. Before
  // this is called only sizes from kBodyLimit on are refused.
  static void CapBody(uint64_t cap);
  // Whether that request's body was refused for its cap.
  static bool BodyOverCap();
  // Sends the parts together as one chunk of the chunked answer this
  // thread is writing, framed as the library frames a write of its data
  // sink, straight from the parts (the library copies each write twice).
  // None when this thread serves no connection of ours; false when the
  // write failed. Empty data sends nothing, as with the library.
  static std::optional<bool> WriteChunk(std::span<const std::string_view> parts);
  // Runs serve, the library's serving of one accepted socket, so that it
  // only closes that socket: for a connection no thread could be had for.
  static void CloseUnserved(const std::function<void()>& serve);

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds readDeadline_;
};

}  // namespace quorlane::server::internal
