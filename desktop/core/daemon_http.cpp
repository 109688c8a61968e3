/*
 * Carries the shell's requests to the daemon over one base::HttpClient, hidden behind the
 * DaemonHttp interface so that callers can be given another implementation. Get and Post share one
 * helper and differ in the method's name; Stream goes to the client's streaming call with the
 * caller's callbacks and stop token.
 */
#include "core/daemon_http.hpp"

namespace quorlane::desktop {
namespace {

class Loopback : public DaemonHttp {
 public:
  base::Result<base::HttpResponse> Get(const std::string& url,
                                       std::chrono::milliseconds timeout) override {
    return send("GET", url, timeout);
  }
  base::Result<base::HttpResponse> Post(const std::string& url,
                                        std::chrono::milliseconds timeout) override {
    return send("POST", url, timeout);
  }
  base::Status Stream(const std::string& url, const std::function<void(int status)>& onHead,
                      const std::function<void(std::string_view bytes)>& onBody,
                      std::stop_token stop) override {
    return client_.StreamGet(url, onHead, onBody, stop);
  }

 private:
  base::Result<base::HttpResponse> send(const char* method, const std::string& url,
                                        std::chrono::milliseconds timeout) {
    return client_.Do({.method = method, .url = url, .timeout = timeout});
  }

  base::HttpClient client_;
};

}  // namespace

// The caller owns the client; the concrete type stays private to this file.
std::unique_ptr<DaemonHttp> LoopbackDaemonHttp() {
  return std::make_unique<Loopback>();
}

}  // namespace quorlane::desktop
