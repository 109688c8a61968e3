#pragma once

// The world the usage tests run in: a temporary HOME, PATH pointing at a fake
// `security` (and a fake `claude` when a test writes one), a fake OAuth token
// endpoint on loopback and a clock moved by hand. Nothing here can reach a
// real credential.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_security.hpp"
#include "support/loopback_server.hpp"
#include "support/testutil.hpp"
#include "usage/internal.hpp"
#include "usage/usage.hpp"

namespace quorlane::testutil {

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
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_symlink(QUORLANE_FAKE_SECURITY, bin_ / "security");
    security_ = std::make_unique<quorlane::testutil::FakeSecurity>(root_ / "keychains");

    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_SECURITY_DIR", security_->Root().c_str(), 1);
    unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    unsetenv("CLAUDE_CONFIG_DIR");

    tokenServer_.Server().Post(
        "/v1/oauth/token",
        [this](const httplib::Request& req, httplib::Response& res) { answerToken(req, res); });
    ASSERT_TRUE(tokenServer_.Start());
    setenv("QUORLANE_OAUTH_TOKEN_URL", tokenServer_.URL("/v1/oauth/token").c_str(), 1);

    usage::internal::ResetStateForTesting();
    usage::SetLogger(log::New((root_ / "quorlane.log").string(), false));
  }

  void TearDown() override {
    tokenServer_.Stop();
    usage::SetLogger(nullptr);
    usage::internal::ResetStateForTesting();
    unsetenv("QUORLANE_OAUTH_TOKEN_URL");
    unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    unsetenv("FAKE_SECURITY_DIR");
    setenv("PATH", oldPath_.c_str(), 1);
    if (oldHome_)
      setenv("HOME", oldHome_->c_str(), 1);
    else
      unsetenv("HOME");
  }

  // Pins "now" to a whole millisecond so expiry boundaries are exact.
  void FixClock(int64_t unixMillis) {
    clock_.Set(base::Clock::time_point{std::chrono::milliseconds{unixMillis}});
  }
  void AdvanceClock(std::chrono::milliseconds d) { clock_.Advance(d); }

  void AnswerTokens(TokenAnswer a) {
    std::lock_guard lk(mu_);
    tokenAnswer_ = std::move(a);
  }
  std::vector<TokenRequest> TokenRequests() {
    std::lock_guard lk(mu_);
    return tokenRequests_;
  }
  // Lines of the log, as written.
  std::vector<std::string> LogLines() const { return ReadLines(root_ / "quorlane.log"); }

  fs::path DefaultCredFile() const { return home_ / ".claude" / ".credentials.json"; }

  // A fake `claude` that records each run (and its CLAUDE_CONFIG_DIR) and
  // prints the given text, exiting with the given status.
  void WriteFakeClaude(const std::string& output, int status = 0) {
    const std::string log = (root_ / "claude.log").string();
    WriteFile(bin_ / "claude",
              "#!/bin/sh\n"
              "echo \"run ${CLAUDE_CONFIG_DIR-<unset>}\" >> '" +
                  log + "'\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n",
              fs::perms(0755));
  }
  std::vector<std::string> ClaudeRuns() const { return ReadLines(root_ / "claude.log"); }

  TempDir dir_{"usage-test"};
  const fs::path root_ = dir_.path();
  fs::path home_, bin_;
  FakeClock clock_;
  std::unique_ptr<quorlane::testutil::FakeSecurity> security_;
  quorlane::testutil::LoopbackServer tokenServer_;

 private:
  void answerToken(const httplib::Request& req, httplib::Response& res) {
    TokenAnswer answer;
    int n;
    {
      std::lock_guard lk(mu_);
      tokenRequests_.push_back(
          {req.body, req.get_header_value("User-Agent"), req.get_header_value("Content-Type")});
      n = int(tokenRequests_.size());
      answer = tokenAnswer_;
    }
    if (answer.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    std::string body = answer.body;
    for (size_t p; (p = body.find("{n}")) != std::string::npos;)
      body.replace(p, 3, std::to_string(n));
    res.status = answer.status;
    res.set_content(body, "application/json");
  }

  std::string oldPath_;
  std::optional<std::string> oldHome_;
  std::mutex mu_;
  TokenAnswer tokenAnswer_;
  std::vector<TokenRequest> tokenRequests_;
};

}  // namespace quorlane::testutil
