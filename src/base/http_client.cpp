#include "base/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace quorlane::base {
namespace {

// Loopback never goes through a proxy: the usage client's tests and any local
// service must not leak to whatever proxy the environment names. Setting the
// list replaces the environment's no_proxy, so that one is carried over.
std::string noProxyList() {
  std::string list = "127.0.0.0/8,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string_view extra = TrimSpace(v);
    if (extra == "*") return "*";  // curl honours the wildcard only on its own
    if (!extra.empty()) {
      list += ',';
      list += extra;
    }
    break;
  }
  return list;
}

bool globalInitOk() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One transfer: the answer as it arrives, and everything the transfer's
// options point into, so it must outlive curl_easy_perform.
struct Exchange {
  HttpResponse resp;
  size_t maxBody = 0;
  bool tooLarge = false;
  std::stop_token stop;
  HeaderList headers;
  std::string noProxy;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->maxBody > 0 && ex->resp.body.size() + size * n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  ex->resp.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say): only the last answer counts.
    ex->resp.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// The connection's socket, close-on-exec like every descriptor of ours.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called about once a second even while nothing arrives, so a stop is seen
// on an idle stream too.
template <class T>
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<T*>(user);
  return ex->stop.stop_requested() ? 1 : 0;
}

// A streamed GET: the head and each piece of the body go to the caller as
// they arrive.
struct StreamExchange {
  CURL* curl = nullptr;
  const std::function<void(int)>* onHead = nullptr;
  const std::function<void(std::string_view)>* onBody = nullptr;
  bool headSeen = false;
  std::stop_token stop;
  HeaderList headers;
  std::string noProxy;
  char errbuf[CURL_ERROR_SIZE] = {0};

  void head() {
    if (headSeen) return;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    headSeen = true;
    (*onHead)(int(status));
  }
};

size_t onStreamHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<StreamExchange*>(user);
  std::string_view line(data, size * n);
  if (line != "\r\n" && line != "\n") return size * n;
  // The blank line ends a head; an interim 1xx answer is not the one awaited.
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 100 || status >= 200) ex->head();
  return size * n;
}

size_t onStreamBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<StreamExchange*>(user);
  ex->head();
  (*ex->onBody)(std::string_view(data, size * n));
  return size * n;
}

// Appends line to the list; false when curl could not.
bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The request's header lines as curl takes them. A line break would start a
// header (or a request) of its own, and a NUL would cut the line short; such a
// header is refused by name, its value not repeated: it may be a secret.
Result<HeaderList> buildHeaders(const HttpHeaders& headers) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  HeaderList list;
  for (const auto& [k, v] : headers) {
    if (k.empty() || k.find_first_of(kBreaks) != std::string::npos ||
        k.find(':') != std::string::npos || v.find_first_of(kBreaks) != std::string::npos)
      return Fail(fmt::format("invalid header {}", QuoteText(k)));
    if (!appendHeader(list, k + ": " + v)) return Fail("cannot build the request headers");
  }
  // curl would otherwise wait for a 100 Continue on larger bodies.
  if (!appendHeader(list, "Expect:")) return Fail("cannot build the request headers");
  return list;
}

// Where to and how, common to both kinds of transfer; everything pointed to
// lives in ex.
template <class T>
void setConnectionOptions(CURL* c, const std::string& url, T& ex) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, ex.noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, ex.headers.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress<T>);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
}

// The limits, and where the answer goes.
void setTransferOptions(CURL* c, const HttpRequest& req, std::chrono::milliseconds timeout,
                        Exchange& ex) {
  setConnectionOptions(c, req.url, ex);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
}

void setMethodAndBody(CURL* c, const HttpRequest& req) {
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
}

// The error of a failed curl_easy_perform, placed by where.
template <class Where>
std::unexpected<Error> transferError(CURLcode rc, const char* errbuf, const Where& where) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(where("cancelled"), ErrorKind::Cancelled);
  std::string why = errbuf[0] ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(rc);
  return Fail(where(why), rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, std::stop_token stop) const {
  auto where = [&](std::string_view why) {
    return fmt::format("{} {}: {}", req.method, req.url, why);
  };
  if (!globalInitOk()) return Fail(where("cannot initialise libcurl"));
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(where("cannot create a transfer"));
  if (stop.stop_requested()) return Fail(where("cancelled"), ErrorKind::Cancelled);

  Exchange ex;
  ex.stop = stop;
  ex.maxBody = req.max_body;
  auto headers = buildHeaders(req.headers);
  if (!headers) return Fail(where(headers.error().message));
  ex.headers = std::move(*headers);
  ex.noProxy = noProxyList();
  setTransferOptions(curl.get(), req, req.timeout.count() > 0 ? req.timeout : timeout_, ex);
  setMethodAndBody(curl.get(), req);

  CURLcode rc = curl_easy_perform(curl.get());
  if (ex.tooLarge) return Fail(where(fmt::format("body larger than {} bytes", ex.maxBody)));
  if (rc != CURLE_OK) return transferError(rc, ex.errbuf, where);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = int(status);
  return std::move(ex.resp);
}

Status HttpClient::StreamGet(const std::string& url, const std::function<void(int)>& onHead,
                             const std::function<void(std::string_view)>& onBody,
                             std::stop_token stop) const {
  auto where = [&](std::string_view why) { return fmt::format("GET {}: {}", url, why); };
  if (!globalInitOk()) return Fail(where("cannot initialise libcurl"));
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(where("cannot create a transfer"));
  if (stop.stop_requested()) return Fail(where("cancelled"), ErrorKind::Cancelled);

  StreamExchange ex;
  ex.curl = curl.get();
  ex.onHead = &onHead;
  ex.onBody = &onBody;
  ex.stop = stop;
  auto headers = buildHeaders({});
  if (!headers) return Fail(where(headers.error().message));
  ex.headers = std::move(*headers);
  ex.noProxy = noProxyList();

  CURL* c = curl.get();
  setConnectionOptions(c, url, ex);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Only connecting is limited: a stream may stay open for good.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(kStreamConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onStreamHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return transferError(rc, ex.errbuf, where);
  ex.head();
  return {};
}

}  // namespace quorlane::base
