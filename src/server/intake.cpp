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

RequestRecord::Intake& ofThisThread() {
  return RequestRecord::OfThisThread().intake;
}

bool ours(const httplib::Request& req) {
  return ofThisThread().req == &req;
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
  auto& state = ofThisThread();
  state = {};
  state.req = &req;
  HandlerFn h = nullptr;
  if (auto m = router_.Find(req.method, req.path, false); m.route >= 0)
    h = handlers_[static_cast<size_t>(m.route)];
  // Chunked bodies are cut off while they are read: before the chunk that
  // would carry them past the cap.
  const uint64_t declared = chunked(req) ? 0 : declaredLength(req).value_or(0);
  if (h == &Impl::handleUploadAttachment) {
    state.handler = h;
    state.overCap = declared > kMaxUploadBody;
    internal::FramedServer::CapBody(kMaxUploadBody);
    return state.overCap;
  }
  // A recording has no cap: it is streamed to a file as it comes.
  if (h == &Impl::handleTranscribe) {
    state.handler = h;
    return false;
  }
  internal::FramedServer::CapBody(kMaxBody);
  state.tooLarge = declared > kMaxBody;
  return state.tooLarge;
}

Server::Impl::Intake Server::Impl::intake(httplib::Request& req) {
  auto& state = ofThisThread();
  if (classifyBody(req)) return Intake::Refuse;
  if (!state.handler) {
    // The library appends the body a few kilobytes at a time: room for the
    // declared length (at most the cap) spares growing a large one step by
    // step, each step a copy. Pages are touched only as bytes arrive.
    if (!chunked(req)) req.body.reserve(declaredLength(req).value_or(0));
    return Intake::None;
  }
  // Rerouted only when the library will hand the body to a content reader:
  // chunked, or a positive length.
  if (!chunked(req) && declaredLength(req).value_or(0) == 0) return Intake::None;
  state.rerouted = true;
  state.path = req.path;
  state.contentType = req.get_header_value("Content-Type");
  // Not multipart to the library, so it hands the bytes over as they are.
  req.headers.erase("Content-Type");
  req.set_header("Content-Type", "application/octet-stream");
  req.path = std::string(kStreamedRoute);
  return Intake::Stream;
}

bool Server::Impl::bodyTooLarge(const httplib::Request& req) {
  auto& state = ofThisThread();
  return ours(req) && state.tooLarge;
}

void Server::Impl::serveStreamed(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
  auto& state = ofThisThread();
  auto& r = const_cast<httplib::Request&>(req);
  if (!ours(req) || !state.rerouted) {
    // A client naming the internal route: no route of ours; read at most the
    // upload cap of it, answer, and close.
    uint64_t seen = 0;
    (void)reader([&](const char*, size_t n) { return (seen += n) <= kMaxUploadBody; });
    dispatch(req, res);
    closeAfter(res);
    return;
  }
  r.path = state.path;
  if (state.handler == &Impl::handleTranscribe) {
    state.reader = &reader;
    dispatch(req, res);
    state.reader = nullptr;
    if (!state.consumed) closeAfter(res);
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
  if (!state.contentType.empty()) r.set_header("Content-Type", state.contentType);
  state.overCap = cut || internal::FramedServer::BodyOverCap();
  state.readFailed = !ok && !state.overCap;
  r.body = std::move(body);
  dispatch(req, res);
  if (!ok) closeAfter(res);
}

Server::Impl::UploadBody Server::Impl::uploadBody(const httplib::Request& req) {
  auto& state = ofThisThread();
  if (!ours(req)) return {};
  return {state.overCap, state.readFailed};
}

std::string Server::Impl::requestContentType(const httplib::Request& req) {
  auto& state = ofThisThread();
  if (ours(req) && state.rerouted && state.reader) return state.contentType;
  return req.get_header_value("Content-Type");
}

bool Server::Impl::readStreamed(const httplib::Request& req,
                                const std::function<bool(std::string_view)>& sink) {
  auto& state = ofThisThread();
  if (ours(req) && state.reader) {
    if (state.consumed) return false;
    bool ok = (*state.reader)([&](const char* d, size_t n) { return sink({d, n}); });
    state.consumed = ok;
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
