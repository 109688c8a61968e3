#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorlane::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overrides the client's time-out for this request when positive.
  std::chrono::milliseconds timeout{0};
  // When positive, an answer whose body passes this many bytes ends the
  // exchange with the error "body larger than N bytes".
  size_t max_body = 0;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;

  // The value of the first header of that name (case-insensitive), trimmed;
  // none when the answer has no such header.
  std::optional<std::string> Header(std::string_view name) const;
};

inline constexpr std::chrono::milliseconds kStreamConnectTimeout = std::chrono::seconds(10);

// The one way out to other hosts: HTTP and HTTPS only, the system trust store,
// a time-out on every exchange, no redirects followed (the 3xx answer is
// returned as it is) and loopback addresses never sent through a proxy.
// Safe to use from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::chrono::milliseconds Timeout() const { return timeout_; }

  // Any answer the server gives, whatever its status, is a response; errors
  // are transport failures and refused requests, "<method> <url>: <cause>"
  // (kind Timeout when the time-out ended it, Cancelled when stop was
  // requested, Other otherwise; an invalid header is named, its value never).
  Result<HttpResponse> Do(const HttpRequest& req, std::stop_token stop = {}) const;

  // A GET whose answer is handed over as it arrives: onHead once with the
  // status when the head of the final answer is in, then onBody for each piece
  // of the body, both on the caller's thread (neither may throw). Connecting
  // is limited to kStreamConnectTimeout; nothing else is, the client's
  // time-out included, so a stream stays open for as long as the server keeps
  // it. Any status is an answer. Errors read as Do's, "GET <url>: <cause>":
  // before the head (onHead not called) or while the body was read; Cancelled
  // once stop is requested, noticed within about a second.
  Status StreamGet(const std::string& url, const std::function<void(int status)>& onHead,
                   const std::function<void(std::string_view piece)>& onBody,
                   std::stop_token stop = {}) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace quorlane::base
