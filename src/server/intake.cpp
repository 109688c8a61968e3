// How request bodies reach their handlers. The library reads a body whole
// before routing and would parse a multipart one itself (losing the order of
// its parts); uploads and voice recordings are therefore rerouted to a
// library handler of ours that gets the body as a stream. Bodies over their
// cap are refused before a byte of them is read.

#include <limits>

#include "base/text.hpp"
#include "server/impl.hpp"

namespace quorlane::server {
namespace {

// Every body but an upload's or a recording's.
constexpr uint64_t kMaxBody = 64u << 20;
// An upload: the file and the form around it.
constexpr uint64_t kMaxUploadBody = kMaxUploadFile + 65536;

// What the intake found out about the request on this thread.
struct IntakeState {
  const httplib::Request* req = nullptr;
  HandlerFn handler = nullptr;  // set for the routes that take their body as a stream
  bool tooLarge = false;        // over kMaxBody; answered before routing
  bool overCap = false;         // an upload declared or found over kMaxUploadBody
  bool readFailed = false;      // an upload's body did not arrive whole
  bool rerouted = false;
  std::string path;                                // the request's own path while rerouted
  std::string contentType;                         // its own Content-Type while rerouted
  const httplib::ContentReader* reader = nullptr;  // while a hand-over handler runs
  bool consumed = false;                           // the hand-over body was read to its end
};
thread_local IntakeState tlIntake;

bool ours(const httplib::Request& req) {
  return tlIntake.req == &req;
}

std::string lower(std::string s) {
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

bool chunked(const httplib::Request& req) {
  return lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// The declared Content-Length; none when absent or not a number, the
// largest value for one too long for 64 bits.
std::optional<uint64_t> declaredLength(const httplib::Request& req) {
  const std::string header = req.get_header_value("Content-Length");
  std::string_view len = base::TrimSpace(header);
  if (!base::AllDigits(len)) return std::nullopt;
  auto n = base::ParseInt64(len);
  return n ? static_cast<uint64_t>(*n) : std::numeric_limits<uint64_t>::max();
}

}  // namespace

bool Server::Impl::classifyBody(const httplib::Request& req) {
  tlIntake = {};
  tlIntake.req = &req;
  HandlerFn h = nullptr;
  if (auto m = router_.Find(req.method, req.path, false); m.route >= 0)
    h = handlers_[static_cast<size_t>(m.route)];
  // Chunked bodies are cut off while they are read: before the chunk that
  // would carry them past the cap.
  const uint64_t declared = chunked(req) ? 0 : declaredLength(req).value_or(0);
  if (h == &Impl::handleUploadAttachment) {
    tlIntake.handler = h;
    tlIntake.overCap = declared > kMaxUploadBody;
    internal::FramedServer::CapBody(kMaxUploadBody);
    return tlIntake.overCap;
  }
  // A recording has no cap: it is streamed to a file as it comes.
  if (h == &Impl::handleTranscribe) {
    tlIntake.handler = h;
    return false;
  }
  internal::FramedServer::CapBody(kMaxBody);
  tlIntake.tooLarge = declared > kMaxBody;
  return tlIntake.tooLarge;
}

Server::Impl::Intake Server::Impl::intake(httplib::Request& req) {
  if (classifyBody(req)) return Intake::Refuse;
  if (!tlIntake.handler) {
    // The library appends the body a few kilobytes at a time: room for the
    // declared length (at most the cap) spares growing a large one step by
    // step, each step a copy. Pages are touched only as bytes arrive.
    if (!chunked(req)) req.body.reserve(declaredLength(req).value_or(0));
    return Intake::None;
  }
  // Rerouted only when the library will hand the body to a content reader:
  // chunked, or a positive length.
  if (!chunked(req) && declaredLength(req).value_or(0) == 0) return Intake::None;
  tlIntake.rerouted = true;
  tlIntake.path = req.path;
  tlIntake.contentType = req.get_header_value("Content-Type");
  // Not multipart to the library, so it hands the bytes over as they are.
  req.headers.erase("Content-Type");
  req.set_header("Content-Type", "application/octet-stream");
  req.path = std::string(kStreamedRoute);
  return Intake::Stream;
}

bool Server::Impl::bodyTooLarge(const httplib::Request& req) {
  return ours(req) && tlIntake.tooLarge;
}

void Server::Impl::serveStreamed(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
  auto& r = const_cast<httplib::Request&>(req);
  if (!ours(req) || !tlIntake.rerouted) {
    // A client naming the internal route: no route of ours; read at most the
    // upload cap of it, answer, and close.
    uint64_t seen = 0;
    (void)reader([&](const char*, size_t n) { return (seen += n) <= kMaxUploadBody; });
    dispatch(req, res);
    closeAfter(res);
    return;
  }
  r.path = tlIntake.path;
  if (tlIntake.handler == &Impl::handleTranscribe) {
    tlIntake.reader = &reader;
    dispatch(req, res);
    tlIntake.reader = nullptr;
    if (!tlIntake.consumed) closeAfter(res);
    return;
  }
  // An upload is read whole, at most its cap, before its handler runs.
  std::string body;
  bool cut = false;
  // Read while the library still takes the body for plain bytes.
  bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > kMaxUploadBody) {
      cut = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  r.headers.erase("Content-Type");
  if (!tlIntake.contentType.empty()) r.set_header("Content-Type", tlIntake.contentType);
  tlIntake.overCap = cut || internal::FramedServer::BodyOverCap();
  tlIntake.readFailed = !ok && !tlIntake.overCap;
  r.body = std::move(body);
  dispatch(req, res);
  if (!ok) closeAfter(res);
}

Server::Impl::UploadBody Server::Impl::uploadBody(const httplib::Request& req) {
  if (!ours(req)) return {};
  return {tlIntake.overCap, tlIntake.readFailed};
}

std::string Server::Impl::requestContentType(const httplib::Request& req) {
  if (ours(req) && tlIntake.rerouted && tlIntake.reader) return tlIntake.contentType;
  return req.get_header_value("Content-Type");
}

bool Server::Impl::readStreamed(const httplib::Request& req,
                                const std::function<bool(std::string_view)>& sink) {
  if (ours(req) && tlIntake.reader) {
    if (tlIntake.consumed) return false;
    bool ok = (*tlIntake.reader)([&](const char* d, size_t n) { return sink({d, n}); });
    tlIntake.consumed = ok;
    return ok;
  }
  return req.body.empty() || sink(req.body);
}

void Server::Impl::closeAfter(httplib::Response& res) {
  // The library ends a connection only when writing the answer fails: the
  // provider sends the whole body and then reports failure.
  auto body = std::make_shared<std::string>(std::move(res.body));
  std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  res.set_header("Connection", "close");
  if (body->empty()) *body = "\n";
  res.set_content_provider(body->size(), type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             (void)sink.write(body->data() + offset, length);
                             return false;
                           });
}

}  // namespace quorlane::server
