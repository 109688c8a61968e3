/*
 * Turns results and service errors into JSON responses, reads typed fields out of a decoded
 * request body, finds the route for a method and path, and judges the Host and Origin of a
 * request. The writers end in one of the two writeJSONBody overloads. The body readers share one
 * convention: an absent or null key succeeds and leaves the output as it was, and false means a
 * value of the wrong type. Router::Add hands out the index that Router::Find later returns.
 * parseOrigin and hostAllowed split host and port with the same function, so their results can be
 * compared directly.
 */
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text.hpp"
#include "server/internal.hpp"
#include "server/origins.hpp"
#include "service/service.hpp"

namespace quorlane::server::internal {

// What set_content does, with the body moved in: a copy of a large answer
// costs about as much as encoding it.
void writeJSONBody(httplib::Response& res, int status, std::string body) {
  res.status = status;
  // Sets the content type along with an empty body, so it has to run before the real body is moved
  // in; the other way round it would wipe the text.
  res.set_content("", 0, "application/json");
  res.body = std::move(body);
}

// Streams a shared text without copying it into the response. The provider owns a reference to the
// text, so the parts stay alive for as long as the library may still ask for them.
void writeJSONBody(httplib::Response& res, int status, std::shared_ptr<const SharedText> body) {
  res.status = status;
  // Read before body is moved into the lambda below. The extra byte is the closing line feed,
  // which is not part of the shared text.
  const size_t size = body->Size() + 1;
  res.set_content_provider(
      size, "application/json",
      [body = std::move(body)](size_t offset, size_t length, httplib::DataSink& sink) {
        // The part the library wants next, or from within it.
        size_t start = 0;
        // Walks the parts to the one that holds offset. With parts of 5 and 3 bytes, offset 6
        // passes the first, lands at within = 1 of the second and sends at most 2 bytes; offset 8
        // is past both and gets the line feed. One call sends from one part at most, and the
        // library asks again from the new offset.
        for (std::string_view part : body->Parts()) {
          if (offset < start + part.size()) {
            const size_t within = offset - start;
            return sink.write(part.data() + within, std::min(part.size() - within, length));
          }
          start += part.size();
        }
        return sink.write("\n", 1);
      });
}

void writeJSON(httplib::Response& res, int status, const base::json::Value& v) {
  writeJSONBody(res, status, base::json::EncodeBody(v));
}

// The keys of a nlohmann::json come out sorted, while base::json::Value keeps them in the order
// they were set.
void writeJSON(httplib::Response& res, int status, const nlohmann::json& v) {
  writeJSONBody(res, status, base::json::EncodeBody(v));
}

void writeError(httplib::Response& res, int status, std::string_view message) {
  base::json::Value v = base::json::Value::object();
  v["error"] = std::string(message);
  writeJSON(res, status, v);
}

void writeStatus(httplib::Response& res, int status, std::string_view word) {
  base::json::Value v = base::json::Value::object();
  v["status"] = std::string(word);
  writeJSON(res, status, v);
}

// The status follows from the typed detail, not from the kind of the error. The refusals answer
// with the detail's own text, so context added by wrapping stays out of them; a 500 answers with
// the whole message, context included.
std::pair<int, std::string> serviceErrorAnswer(const base::Error& err) {
  if (const auto* v = err.As<service::ValidationError>()) return {400, v->Message};
  if (const auto* n = err.As<service::NotFoundError>()) return {404, n->Entity + " not found"};
  if (const auto* c = err.As<service::ConflictError>()) return {409, c->Message};
  return {500, err.message};
}

void serviceError(httplib::Response& res, const base::Error& err) {
  auto [status, message] = serviceErrorAnswer(err);
  writeError(res, status, message);
}

// Takes a sign and leading zeros, so "+7" and "007" are both 7; text that is no 64-bit decimal
// number gives none.
std::optional<int64_t> pathID(std::string_view s) {
  return base::ParseInt64(s);
}

// ---------------------------------------------------------------------------

std::optional<Body> Body::Decode(std::string_view raw) {
  auto parsed = base::json::ParseFirst(raw);
  if (!parsed) return std::nullopt;
  // A body of null counts as an object without keys; arrays, numbers and other values are refused
  // on the next line.
  if (parsed->is_null()) return Body(nlohmann::json::object());
  if (!parsed->is_object()) return std::nullopt;
  return Body(std::move(*parsed));
}

// Treats a null value like a missing key, which gives the readers built on it their common rule.
// The pointer leads into obj_ and lasts no longer than the value there.
const nlohmann::json* Body::find(const char* key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& Body::Raw(const char* key) const {
  // Static, so that the reference returned for a missing key outlives the call.
  static const nlohmann::json null;
  const auto* v = find(key);
  return v ? *v : null;
}

bool Body::Text(const char* key, std::string& out) const {
  const auto* v = find(key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool Body::TakeText(const char* key, std::string& out) {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  // Moves the string out of the body, which saves a copy of a long text but leaves the stored
  // value unspecified: read a key this way once, and last.
  out = std::move(it->get_ref<std::string&>());
  return true;
}

namespace {

// The JSON library stores integers from zero up as unsigned and negative ones as signed, hence the
// two branches. Anything with a fraction or exponent, and integers too large for 64 bits, are
// stored as floating point and refused, 1.0 included.
bool asInt(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // 9223372036854775808 is one past the largest int64_t and would turn negative in the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

bool Body::Int(const char* key, int64_t& out) const {
  const auto* v = find(key);
  if (v == nullptr) return true;
  return asInt(*v, out);
}

bool Body::Number(const char* key, double& out) const {
  const auto* v = find(key);
  if (v == nullptr) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool Body::Bool(const char* key, bool& out) const {
  const auto* v = find(key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool Body::IntList(const char* key, std::vector<int64_t>& out) const {
  const auto* v = find(key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  // Filled on the side, so that a bad element late in the array leaves out untouched.
  std::vector<int64_t> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    int64_t n = 0;
    // A null element keeps the 0 set above: [1,null,3] becomes 1, 0, 3.
    if (!e.is_null() && !asInt(e, n)) return false;
    list.push_back(n);
  }
  out = std::move(list);
  return true;
}

bool Body::OptionalText(const char* key, std::optional<std::string>& out) const {
  const auto* v = find(key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// ---------------------------------------------------------------------------

namespace {

// Keeps empty segments: "/api/tasks/" gives "api", "tasks" and "", so a trailing or doubled slash
// makes a different path. The views point into the text passed in, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

constexpr std::string_view kWildcard = "{id}";

// Writes id as it goes, even when a later segment fails to match, and the last wildcard wins if a
// pattern has several. The caller therefore needs a fresh string per route.
bool matches(const Router::Route& r, const std::vector<std::string_view>& segs, std::string* id) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (r.segments[i] == kWildcard) {
      if (segs[i].empty()) return false;
      if (id) *id = std::string(segs[i]);
    } else if (r.segments[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// True when a is more specific than b; both match the same path.
bool moreSpecific(const Router::Route& a, const Router::Route& b) {
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool aw = a.segments[i] == kWildcard;
    bool bw = b.segments[i] == kWildcard;
    // At the first place where just one of the two has the wildcard, the literal wins. Equal
    // shapes give false, which lets Find keep the route added first.
    if (aw != bw) return bw;
  }
  return false;
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

int Router::Add(std::string_view method, std::string_view pattern) {
  Route r;
  r.method = std::string(method);
  for (auto s : splitPath(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
  return static_cast<int>(routes_.size()) - 1;
}

Match Router::Find(std::string_view method, std::string_view path, bool fallbackGet) const {
  Match m;
  const auto segs = splitPath(path);
  std::set<std::string> allow;
  std::string id;
  // Looks at the whole table, since a more specific route may stand after the first match, and
  // gathers the methods of same-path routes on the way.
  for (size_t i = 0; i < routes_.size(); ++i) {
    const auto& r = routes_[i];
    std::string candidateID;
    if (!matches(r, segs, &candidateID)) continue;
    if (!methodMatches(r.method, method)) {
      allow.insert(r.method);
      if (r.method == "GET") allow.insert("HEAD");
      continue;
    }
    // The sign test has to come first: it keeps a negative route from being used as an index.
    if (m.route < 0 || moreSpecific(r, routes_[m.route])) {
      m.route = static_cast<int>(i);
      id = std::move(candidateID);
    }
  }
  // A match returns without the gathered methods, so allow is filled only when no route was found.
  if (m.route >= 0) {
    m.id = std::move(id);
    return m;
  }
  if (fallbackGet) {
    if (method == "GET" || method == "HEAD") {
      m.route = kFallbackRoute;
      return m;
    }
    allow.insert("GET");
    allow.insert("HEAD");
  }
  // The set has sorted the methods and dropped duplicates. An empty list means that the path
  // matched no route and there was no fallback.
  m.allow.assign(allow.begin(), allow.end());
  return m;
}

std::string joinAllow(const std::vector<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// ---------------------------------------------------------------------------

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars accepts a minus sign, hence the lower bound, and stops at the first non-digit,
  // hence the test of end: "80x" is refused.
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

// "host:port", "[v6]:port", "host" or "[v6]"; none when malformed.
std::optional<HostPort> splitHostPort(std::string_view s, int defaultPort) {
  HostPort hp;
  std::string_view rest;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. Without them
  // the first colon starts the port, so "::1:9112" has an empty host and is refused.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = lower(s.substr(1, close - 1));
    rest = s.substr(close + 1);
  } else {
    size_t colon = s.find(':');
    hp.host = lower(s.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
  }
  if (hp.host.empty()) return std::nullopt;
  if (rest.empty()) {
    hp.port = defaultPort;
    return hp;
  }
  if (rest.front() != ':') return std::nullopt;
  auto port = parsePort(rest.substr(1));
  if (!port) return std::nullopt;
  hp.port = *port;
  return hp;
}

}  // namespace

std::optional<HostPort> parseOrigin(std::string_view origin) {
  int defaultPort = 0;
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
    defaultPort = 80;
  } else if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
    defaultPort = 443;
  } else {
    return std::nullopt;
  }
  if (origin.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return splitHostPort(origin, defaultPort);
}

bool hostAllowed(std::string_view hostHeader, int port, const std::optional<HostPort>& dev) {
  // A Host without a port means port 80, so a bare "localhost" passes only when that is the
  // server's port or the dev origin's.
  auto hp = splitHostPort(hostHeader, 80);
  if (!hp) return false;
  if (hp->port == port &&
      (hp->host == "127.0.0.1" || hp->host == "localhost" || hp->host == "::1")) {
    return true;
  }
  return dev && hp->host == dev->host && hp->port == dev->port;
}

// The entries are compared as whole strings later, so the dev origin must be spelled just as a
// browser sends it, in lower case and without a final slash.
std::set<std::string> allowedOrigins(int port, std::string_view devOrigin) {
  std::set<std::string> out;
  for (auto o : kShellOrigins) out.emplace(o);
  out.insert(fmt::format("http://127.0.0.1:{}", port));
  out.insert(fmt::format("http://localhost:{}", port));
  if (!devOrigin.empty()) out.emplace(devOrigin);
  return out;
}

bool guarded(std::string_view path) {
  return path.starts_with("/api/") || path == "/health" || path == "/mcp" ||
         path.starts_with("/mcp/");
}

GuardVerdict checkOrigin(const std::set<std::string>& allowed, std::string_view method,
                         std::string_view path, std::string_view origin,
                         std::string_view secFetchSite) {
  GuardVerdict v;
  if (!guarded(path)) return v;
  if (!origin.empty()) {
    // Recorded before the verdict, so a refusal too tells caches that the answer depends on the
    // Origin.
    v.vary.emplace_back("Origin");
    if (!allowed.contains(std::string(origin))) {
      v.kind = GuardVerdict::Refuse;
      v.status = 403;
      v.error = "cross-origin request refused";
      return v;
    }
    v.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    v.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    v.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  } else if (secFetchSite == "cross-site" || secFetchSite == "same-site") {
    v.vary.emplace_back("Sec-Fetch-Site");
    v.kind = GuardVerdict::Refuse;
    v.status = 403;
    v.error = "cross-site request refused";
    return v;
  }
  // Reached only after the origin checks, so a refused origin gets its 403 for OPTIONS as well.
  // Without an Origin the 204 carries no CORS headers.
  if (method == "OPTIONS") {
    v.kind = GuardVerdict::Preflight;
    v.status = 204;
  }
  return v;
}

}  // namespace quorlane::server::internal
