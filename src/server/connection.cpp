#include "server/connection.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/framing.hpp"

namespace quorlane::server::internal {
namespace {

using Steady = std::chrono::steady_clock;

int msUntil(Steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Waits for events on fd until deadline; false when it passed first.
bool await(int fd, short events, Steady::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, msUntil(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// After a write every event stream sends the whole task list at once, tens
// of megabytes in all: copied into the sockets a few streams at a time, so
// that a request's answer finds a processor free.
constexpr std::ptrdiff_t kMaxLanes = 64;
std::counting_semaphore<kMaxLanes>& streamLanes() {
  static std::counting_semaphore<kMaxLanes> lanes(
      std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency() / 2, 2, kMaxLanes));
  return lanes;
}

// One of the stream lanes (none when lanes is null), held for the guard's
// life.
class Lane {
 public:
  explicit Lane(std::counting_semaphore<kMaxLanes>* lanes) : lanes_(lanes) {
    if (lanes_) lanes_->acquire();
  }
  ~Lane() {
    if (lanes_) lanes_->release();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

 private:
  std::counting_semaphore<kMaxLanes>* lanes_;
};

// The connection's socket and the bytes read from it that no request has
// taken yet: a pipelined request waits here for the one before it.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  int Fd() const { return fd_; }
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ >= (64u << 10) && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // Adds what arrives before deadline; false when nothing came (the
  // deadline passed, or the peer closed or failed).
  bool Fill(Steady::time_point deadline) {
    if (!await(fd_, POLLIN, deadline)) return false;
    constexpr size_t kChunk = 64u << 10;
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + old, kChunk, 0);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  }

  // Whether another request has begun to arrive within the keep-alive
  // time; a server that stops listening ends the wait.
  bool AwaitRequest(std::chrono::seconds keepAlive, const std::atomic<socket_t>& listening) {
    if (!Buffered().empty()) return true;
    const auto deadline = Steady::now() + keepAlive;
    while (listening != INVALID_SOCKET) {
      const auto slice = std::min(deadline, Steady::now() + std::chrono::milliseconds(50));
      if (await(fd_, POLLIN, slice)) return Fill(Steady::now());
      if (Steady::now() >= deadline) return false;
    }
    return false;
  }

  ssize_t Send(const char* data, size_t size, Steady::time_point deadline) {
    if (!await(fd_, POLLOUT, deadline)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // The parts one after the other, in as few segments as the socket makes
  // of one write (the server sets no delay); each send has until timeout
  // from its start.
  bool SendAll(std::span<std::string_view> parts, std::chrono::seconds timeout,
               std::counting_semaphore<kMaxLanes>* lanes = nullptr) {
    std::array<iovec, 64> io{};
    while (true) {
      while (!parts.empty() && parts.front().empty()) parts = parts.subspan(1);
      if (parts.empty()) return true;
      const size_t count = std::min(parts.size(), io.size());
      for (size_t i = 0; i < count; ++i)
        io[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
      if (!await(fd_, POLLOUT, Steady::now() + timeout)) return false;
      msghdr msg{};
      msg.msg_iov = io.data();
      msg.msg_iovlen = count;
      ssize_t n;
      {
        // In a lane only while copying what the socket takes now: a client
        // that reads slowly waits in the poll above, holding no lane.
        const Lane lane(lanes);
        do {
          n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (lanes ? MSG_DONTWAIT : 0));
        } while (n < 0 && errno == EINTR);
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      for (auto left = static_cast<size_t>(n); left > 0;) {
        const size_t took = std::min(left, parts.front().size());
        parts.front().remove_prefix(took);
        left -= took;
        if (parts.front().empty()) parts = parts.subspan(1);
      }
    }
  }

  // Ends the connection without losing what was sent to a reset: what the
  // peer still sends is read and dropped for a moment first.
  void Close() {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Steady::now() + std::chrono::seconds(1);
    char sink[16 << 10];
    size_t dropped = 0;
    while (dropped < (1u << 20) && await(fd_, POLLIN, deadline)) {
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
    ::close(fd_);
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

void addressOf(bool peer, int fd, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(serv);
}

// One request as the library reads it: the head that was checked, then the
// body as its framing delimits it, nothing past it. A chunked body goes on
// re-framed: each chunk's size in plain hex, no extensions, no trailers.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(Connection& conn, std::string head, Framing framing,
                std::chrono::milliseconds readDeadline, std::chrono::seconds writeTimeout)
      : conn_(conn),
        head_(std::move(head)),
        framing_(framing),
        left_(framing.kind == Framing::Kind::Length ? framing.length : 0),
        readDeadline_(readDeadline),
        writeTimeout_(writeTimeout) {}

  void Cap(uint64_t cap) { cap_ = std::min(cap, kBodyLimit - 1); }
  bool OverCap() const { return overCap_; }

  // Whether the body was read to its end: only then is what follows on the
  // connection the next request.
  bool BodyDone() const {
    switch (framing_.kind) {
      case Framing::Kind::None:
        return true;
      case Framing::Kind::Length:
        return left_ == 0;
      case Framing::Kind::Chunked:
        return state_ == Chunk::Done && out_.size() == outPos_;
    }
    return false;
  }

  // Reads and drops what the library left of the body (a GET's, or one a
  // handler had no use for), at most max bytes: whether the body is done.
  bool Drain(size_t max) {
    char scratch[16 << 10];
    for (size_t seen = 0; !BodyDone() && seen <= max;) {
      const ssize_t n = read(scratch, sizeof scratch);
      if (n <= 0) return false;
      seen += static_cast<size_t>(n);
    }
    return BodyDone();
  }

  bool is_readable() const override { return headPos_ < head_.size() || !BodyDone(); }

  bool is_writable() const override {
    if (!await(conn_.Fd(), POLLOUT, Steady::now() + writeTimeout_)) return false;
    // A peer that has closed reads as end of stream.
    pollfd p{conn_.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    const ssize_t n = ::recv(conn_.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (headPos_ < head_.size()) return serve(head_, headPos_, ptr, size);
    switch (framing_.kind) {
      case Framing::Kind::None:
        return 0;
      case Framing::Kind::Length:
        return passThrough(ptr, size);
      case Framing::Kind::Chunked:
        return readChunked(ptr, size);
    }
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    return conn_.Send(ptr, size, Steady::now() + writeTimeout_);
  }

  // The library's framing of a chunk: its size in lower-case hex, CRLF,
  // the data, CRLF.
  bool WriteChunk(std::span<const std::string_view> data) {
    size_t total = 0;
    for (std::string_view p : data) total += p.size();
    if (total == 0) return true;
    const std::string size = fmt::format("{:x}\r\n", total);
    std::vector<std::string_view> parts;
    parts.reserve(data.size() + 2);
    parts.push_back(size);
    parts.insert(parts.end(), data.begin(), data.end());
    parts.push_back("\r\n");
    return conn_.SendAll(parts, writeTimeout_, &streamLanes());
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(true, conn_.Fd(), ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(false, conn_.Fd(), ip, port);
  }
  socket_t socket() const override { return conn_.Fd(); }

 private:
  enum class Chunk { Size, Data, DataEnd, Trailers, Done, Failed };

  static ssize_t serve(const std::string& from, size_t& pos, char* ptr, size_t size) {
    const size_t n = std::min(size, from.size() - pos);
    std::memcpy(ptr, from.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  }

  // At least one byte buffered, waiting at most the read deadline for it.
  bool arrived() { return !conn_.Buffered().empty() || conn_.Fill(Steady::now() + readDeadline_); }

  // Up to left_ bytes of data from the connection.
  ssize_t passThrough(char* ptr, size_t size) {
    if (left_ == 0) return 0;
    if (!arrived()) return -1;
    const std::string_view in = conn_.Buffered();
    const size_t n = static_cast<size_t>(std::min<uint64_t>({size, left_, in.size()}));
    std::memcpy(ptr, in.data(), n);
    conn_.Consume(n);
    left_ -= n;
    return static_cast<ssize_t>(n);
  }

  // The next line without its CRLF, at most max bytes; none when it is
  // longer or does not arrive in time.
  std::optional<std::string> takeLine(size_t max) {
    while (true) {
      const std::string_view in = conn_.Buffered();
      if (const size_t end = in.find("\r\n"); end != std::string_view::npos) {
        if (end > max) return std::nullopt;
        std::string line(in.substr(0, end));
        conn_.Consume(end + 2);
        return line;
      }
      if (in.size() > max + 1) return std::nullopt;
      if (!conn_.Fill(Steady::now() + readDeadline_)) return std::nullopt;
    }
  }

  ssize_t failed() {
    state_ = Chunk::Failed;
    return -1;
  }

  ssize_t readChunked(char* ptr, size_t size) {
    while (true) {
      if (outPos_ < out_.size()) return serve(out_, outPos_, ptr, size);
      switch (state_) {
        case Chunk::Size: {
          const auto line = takeLine(kMaxChunkLine);
          const auto chunk = line ? ChunkSize(*line) : std::nullopt;
          if (!chunk) return failed();
          if (*chunk > cap_ - total_) {
            overCap_ = true;
            return failed();
          }
          if (*chunk == 0) {
            state_ = Chunk::Trailers;
            continue;
          }
          out_ = fmt::format("{:x}\r\n", *chunk);
          outPos_ = 0;
          total_ += *chunk;
          left_ = *chunk;
          state_ = Chunk::Data;
          continue;
        }
        case Chunk::Data:
          if (left_ == 0) {
            state_ = Chunk::DataEnd;
            continue;
          }
          if (const ssize_t n = passThrough(ptr, size); n > 0) return n;
          return failed();
        case Chunk::DataEnd: {
          while (conn_.Buffered().size() < 2)
            if (!conn_.Fill(Steady::now() + readDeadline_)) return failed();
          if (!conn_.Buffered().starts_with("\r\n")) return failed();
          conn_.Consume(2);
          out_ = "\r\n";
          outPos_ = 0;
          state_ = Chunk::Size;
          continue;
        }
        case Chunk::Trailers: {
          if (trailerBytes_ > kMaxTrailers) return failed();
          const auto line = takeLine(kMaxTrailers - trailerBytes_);
          if (!line) return failed();
          trailerBytes_ += line->size() + 2;
          if (line->empty()) {
            out_ = "0\r\n\r\n";
            outPos_ = 0;
            state_ = Chunk::Done;
            continue;
          }
          if (line->front() == ' ' || line->front() == '\t' || !SoundFieldLine(*line))
            return failed();
          continue;
        }
        case Chunk::Done:
          return 0;
        case Chunk::Failed:
          return -1;
      }
    }
  }

  Connection& conn_;
  std::string head_;
  size_t headPos_ = 0;
  Framing framing_;
  uint64_t left_ = 0;  // of the body (Length) or of the current chunk
  uint64_t cap_ = kBodyLimit - 1;
  uint64_t total_ = 0;
  bool overCap_ = false;
  Chunk state_ = Chunk::Size;
  std::string out_;  // framing of ours the library is still to read
  size_t outPos_ = 0;
  size_t trailerBytes_ = 0;
  std::chrono::milliseconds readDeadline_;
  std::chrono::seconds writeTimeout_;
};

// The request this thread's connection loop is reading. Not a part of
// RequestRecord (impl.hpp): that record belongs to the routing above this
// loop, which resets it for each request it routes, while this is set here
// before the library parses the head and cleared after the answer; the
// loop knows nothing of the layer above it.
thread_local RequestStream* tlReading = nullptr;

// The most of a body left unread that is read past rather than ending the
// connection.
constexpr size_t kMaxDrain = 1 << 20;

// The answer to a request refused before the library saw it, in the form
// of the library's own 400s.
constexpr std::string_view kRefusal =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 24\r\n"
    "Content-Type: application/json\r\n\r\n{\"error\":\"bad request\"}\n";

}  // namespace

void FramedServer::CapBody(uint64_t cap) {
  if (tlReading) tlReading->Cap(cap);
}

bool FramedServer::BodyOverCap() {
  return tlReading && tlReading->OverCap();
}

std::optional<bool> FramedServer::WriteChunk(std::span<const std::string_view> data) {
  if (!tlReading) return std::nullopt;
  return tlReading->WriteChunk(data);
}

namespace {
// Set while CloseUnserved runs the library's serving of a socket.
thread_local bool tlUnserved = false;
}  // namespace

void FramedServer::CloseUnserved(const std::function<void()>& serve) {
  tlUnserved = true;
  serve();
  tlUnserved = false;
}

bool FramedServer::process_and_close_socket(socket_t sock) {
  if (tlUnserved) {
    ::close(sock);
    return false;
  }
  Connection conn(sock);
  const std::chrono::seconds writeTimeout(write_timeout_sec_);
  bool ok = false;
  for (size_t count = keep_alive_max_count_; count > 0; --count) {
    if (!conn.AwaitRequest(std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_)) break;
    // The whole head within the deadline from its first byte.
    const auto deadline = Steady::now() + readDeadline_;
    size_t scanned = 0;
    std::optional<size_t> length;
    while ((length = ScanHead(conn.Buffered(), scanned)) == size_t{0} &&
           scanned <= kMaxRequestHead && conn.Fill(deadline)) {
    }
    // A head that stopped coming ends in silence; one too long or unsound
    // is refused.
    if (length == size_t{0} && scanned <= kMaxRequestHead) break;
    const bool sized = length && *length <= kMaxRequestHead;
    const HeadCheck check = sized ? CheckHead(conn.Buffered().substr(0, *length)) : HeadCheck{};
    if (!check.sound) {
      std::array<std::string_view, 1> refusal{kRefusal};
      conn.SendAll(refusal, writeTimeout);
      break;
    }
    RequestStream strm(conn,
                       check.rewritten.empty() ? std::string(conn.Buffered().substr(0, *length))
                                               : std::move(check.rewritten),
                       check.framing, readDeadline_, writeTimeout);
    conn.Consume(*length);
    bool closed = false;
    tlReading = &strm;
    // Told to close, the library says so in the answer and then closes.
    ok = process_request(strm, count == 1 || check.closes, closed, nullptr);
    tlReading = nullptr;
    // The next request begins where this one's body ends.
    if (!ok || closed || check.closes || !strm.Drain(kMaxDrain) || svr_sock_ == INVALID_SOCKET)
      break;
  }
  conn.Close();
  return ok;
}

}  // namespace quorlane::server::internal
