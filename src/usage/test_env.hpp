#pragma once

// The world the usage tests run in: a temporary HOME, PATH pointing at a fake
// `security` (and a fake `claude` when a test writes one), and a fake OAuth
// token endpoint on loopback. Nothing here can reach a real credential.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_security.hpp"
#include "support/loopback_server.hpp"
#include "usage/internal.hpp"
#include "usage/usage.hpp"

namespace quorlane::usage {

namespace fs = std::filesystem;

// A credential document in the agent CLI's format.
inline std::string CredDoc(const std::string& access, const std::string& refresh, int64_t expiresAt,
                           nlohmann::json extraOuter = nlohmann::json::object(),
                           nlohmann::json extraInner = nlohmann::json::object()) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["accessToken"] = access;
  if (!refresh.empty()) inner["refreshToken"] = refresh;
  if (expiresAt != 0) inner["expiresAt"] = expiresAt;
  for (auto& [k, v] : extraInner.items()) inner[k] = v;
  nlohmann::ordered_json outer = nlohmann::ordered_json::object();
  for (auto& [k, v] : extraOuter.items()) outer[k] = v;
  outer["claudeAiOauth"] = inner;
  return outer.dump(2);  // as a person or the CLI might have written it
}

inline void WriteText(const fs::path& p, const std::string& text,
                      fs::perms perms = fs::perms(0600)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the fake token endpoint saw.
struct TokenRequest {
  std::string body;
  std::string userAgent;
  std::string contentType;
};

// The answer it gives; "{n}" in the body becomes the number of the request.
struct TokenAnswer {
  int status = 200;
  std::string body =
      R"({"access_token":"new-access-{n}","refresh_token":"new-refresh-{n}","expires_in":3600})";
  int delayMs = 0;
};

class UsageEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "usage-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_symlink(QUORLANE_FAKE_SECURITY, bin_ / "security");
    security_ = std::make_unique<quorlane::testing::FakeSecurity>(root_ / "keychains");

    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_SECURITY_DIR", security_->Root().c_str(), 1);
    unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    unsetenv("CLAUDE_CONFIG_DIR");

    tokenServer_.Server().Post(
        "/v1/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
          TokenAnswer answer;
          int n;
          {
            std::lock_guard lk(mu_);
            tokenRequests_.push_back({req.body, req.get_header_value("User-Agent"),
                                      req.get_header_value("Content-Type")});
            n = int(tokenRequests_.size());
            answer = tokenAnswer_;
          }
          if (answer.delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
          std::string body = answer.body;
          for (size_t p; (p = body.find("{n}")) != std::string::npos;)
            body.replace(p, 3, std::to_string(n));
          res.status = answer.status;
          res.set_content(body, "application/json");
        });
    ASSERT_TRUE(tokenServer_.Start());
    setenv("QUORLANE_OAUTH_TOKEN_URL", tokenServer_.URL("/v1/oauth/token").c_str(), 1);

    internal::ResetStateForTesting();
    internal::SetNowForTesting(nullptr);
    SetLogger(log::New((root_ / "quorlane.log").string(), false));
  }

  void TearDown() override {
    tokenServer_.Stop();
    SetLogger(nullptr);
    internal::SetNowForTesting(nullptr);
    internal::ResetStateForTesting();
    unsetenv("QUORLANE_OAUTH_TOKEN_URL");
    unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    setenv("PATH", oldPath_.c_str(), 1);
    if (oldHome_)
      setenv("HOME", oldHome_->c_str(), 1);
    else
      unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Pins "now" to a whole millisecond so expiry boundaries are exact.
  void FixClock(int64_t unixMillis) {
    clockMs_ = unixMillis;
    internal::SetNowForTesting(
        [this] { return base::SysNanos{std::chrono::milliseconds{clockMs_.load()}}; });
  }
  void AdvanceClock(std::chrono::milliseconds d) { clockMs_ += d.count(); }
  int64_t NowMs() const { return clockMs_.load(); }
  static int64_t RealNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void AnswerTokens(TokenAnswer a) {
    std::lock_guard lk(mu_);
    tokenAnswer_ = std::move(a);
  }
  std::vector<TokenRequest> TokenRequests() {
    std::lock_guard lk(mu_);
    return tokenRequests_;
  }
  // Lines of the log, as written.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "quorlane.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path DefaultCredFile() const { return home_ / ".claude" / ".credentials.json"; }

  // A fake `claude` that records each run (and its CLAUDE_CONFIG_DIR) and
  // prints the given text, exiting with the given status.
  void WriteFakeClaude(const std::string& output, int status = 0) {
    fs::path script = bin_ / "claude";
    std::string log = (root_ / "claude.log").string();
    WriteText(script,
              "#!/bin/sh\n"
              "echo \"run ${CLAUDE_CONFIG_DIR-<unset>}\" >> '" +
                  log +
                  "'\n"
                  "printf '%s\\n' '" +
                  output +
                  "'\n"
                  "exit " +
                  std::to_string(status) + "\n",
              fs::perms(0755));
  }
  std::vector<std::string> ClaudeRuns() const {
    std::vector<std::string> runs;
    std::ifstream in(root_ / "claude.log");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  fs::path root_, home_, bin_;
  std::unique_ptr<quorlane::testing::FakeSecurity> security_;
  quorlane::testing::LoopbackServer tokenServer_;

 private:
  std::string oldPath_;
  std::optional<std::string> oldHome_;
  std::mutex mu_;
  TokenAnswer tokenAnswer_;
  std::vector<TokenRequest> tokenRequests_;
  std::atomic<int64_t> clockMs_{0};
};

}  // namespace quorlane::usage
