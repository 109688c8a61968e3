#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/usage_env.hpp"

namespace quorlane::usage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::CredDoc;
using testutil::ReadFile;
using testutil::UsageEnv;
using testutil::WriteFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 1994-11-06T08:49:37Z, less 90 seconds.
constexpr int64_t kNowMs = 784111777000 - 90000;
const base::Clock::time_point kNow{std::chrono::milliseconds{kNowMs}};

std::string Stamp(const base::Time& t) {
  return t.IsZero() ? "zero" : base::FormatRFC3339Nano(t);
}

TEST(ParseAPIResponse, BothShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string fiveHour;  // "utilization@reset"
    std::string sevenDay;
    std::string opus;  // "none" when absent
    std::vector<std::string> scoped;
    size_t limits;
  };
  auto w = [](const Window& x) { return fmt::format("{}@{}", x.Utilization, Stamp(x.ResetsAt)); };
  std::vector<Case> cases = {
      {"windows only",
       R"({"five_hour":{"utilization":42.5,"resets_at":"2025-03-01T15:00:00.123456Z"},
           "seven_day":{"utilization":7,"resets_at":"2025-03-05T10:00:00+02:00"},
           "unknown_member":{"x":1}})",
       "42.5@2025-03-01T15:00:00.123456Z",
       "7@2025-03-05T10:00:00+02:00",
       "none",
       {},
       0},
      {"limits win over windows",
       R"({"five_hour":{"utilization":99,"resets_at":"2025-03-01T15:00:00Z"},
           "limits":[
             {"kind":"session","group":"g","percent":12,"severity":"ok","is_active":true,
              "resets_at":"2025-03-01T16:00:00Z"},
             {"kind":"weekly_all","percent":30,"resets_at":""},
             {"kind":"weekly_scoped","percent":50,"scope":{"model":{"display_name":"Opus"}}},
             {"kind":"weekly_scoped","percent":60},
             {"kind":"weekly_scoped","percent":70,"scope":{}},
             {"kind":"session","percent":13,"resets_at":"not a time"},
             {"kind":"other","percent":1}]})",
       "13@zero",
       "30@zero",
       "none",
       {"Opus=50"},
       7},
      {"empty limits fall back to windows",
       R"({"limits":[],"five_hour":{"utilization":5},"seven_day_opus":{"utilization":8,
           "resets_at":"2025-03-02T00:00:00Z"}})",
       "5@zero",
       "0@zero",
       "8@2025-03-02T00:00:00Z",
       {},
       0},
      {"nothing at all", "{}", "0@zero", "0@zero", "none", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = internal::ParseAPIResponse(c.body, kNow);
    ASSERT_OK(s);
    EXPECT_EQ(w(s->FiveHour), c.fiveHour);
    EXPECT_EQ(w(s->SevenDay), c.sevenDay);
    EXPECT_EQ(s->SevenDayOpus ? w(*s->SevenDayOpus) : "none", c.opus);
    std::vector<std::string> scoped;
    for (const auto& sw : s->ScopedWeekly)
      scoped.push_back(fmt::format("{}={}", sw.Model, sw.Percent));
    EXPECT_EQ(scoped, c.scoped);
    EXPECT_EQ(s->Limits.size(), c.limits);
    EXPECT_EQ(s->Raw, c.body);
    EXPECT_EQ(base::FormatRFC3339Nano(s->CapturedAt), "1994-11-06T08:48:07Z");
  }

  auto s = internal::ParseAPIResponse(cases[1].body, kNow);
  ASSERT_OK(s);
  const Limit& first = s->Limits[0];
  EXPECT_EQ(first.Kind, "session");
  EXPECT_EQ(first.Group, "g");
  EXPECT_EQ(first.Severity, "ok");
  EXPECT_TRUE(first.IsActive);
  EXPECT_EQ(first.ResetsAt, "2025-03-01T16:00:00Z");
  EXPECT_EQ(s->Limits[2].ScopeModel, "Opus");
  EXPECT_EQ(s->Limits[3].ScopeModel, "");
  EXPECT_EQ(s->Limits[5].ResetsAt, "not a time");
  EXPECT_EQ(base::json::Encode(ToJson(first)),
            R"({"kind":"session","group":"g","percent":12,"severity":"ok","is_active":true,)"
            R"("resets_at":"2025-03-01T16:00:00Z"})");
  EXPECT_EQ(base::json::Encode(ToJson(s->Limits[2])),
            R"({"kind":"weekly_scoped","group":"","percent":50,"severity":"","is_active":false,)"
            R"("resets_at":"","scope_model":"Opus"})");
  EXPECT_EQ(base::json::Encode(ToJson(Window{})),
            R"({"utilization":0,"resets_at":"0001-01-01T00:00:00Z"})");
}

TEST(ParseAPIResponse, UndecodableAnswers) {
  for (const char* body : {"{", "[]", R"({"five_hour":{"utilization":"high"}})", R"({"limits":{}})",
                           R"({"limits":[{"percent":true}]})"}) {
    SCOPED_TRACE(body);
    auto s = internal::ParseAPIResponse(body, kNow);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message, StartsWith("decode usage response: "));
  }
}

TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  };
  std::vector<Case> cases = {
      {"", 0s},
      {"0", 0s},
      {"120", 120s},
      {"0000000000000000000120", 120s},
      {"-5", 0s},
      {"1.5", 0s},
      {"soon", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90s},
      {"Sun Nov  6 08:49:37 1994", 90s},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 0s},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // in the past
      // Dates no nanosecond clock holds: far ahead saturates, far back is past.
      {"Fri, 31 Dec 9999 23:59:59 GMT",
       std::chrono::seconds{std::numeric_limits<int64_t>::max() / 1000000000}},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ParseRetryAfter(c.value, kNow), c.want) << "\"" << c.value << "\"";
  }
}

// A fake usage endpoint answering what the test scripts.
struct UsageAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ClientTest : public UsageEnv {
 protected:
  void SetUp() override {
    UsageEnv::SetUp();
    usageServer_.Server().Get(
        "/api/oauth/usage", [this](const httplib::Request& req, httplib::Response& res) {
          UsageAnswer a;
          {
            std::lock_guard lk(mu_);
            seen_.push_back(
                {req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                 req.get_header_value("anthropic-beta"), req.get_header_value("Content-Type")});
            if (!script_.empty()) {
              a = script_.front();
              if (script_.size() > 1) script_.erase(script_.begin());
            }
          }
          res.status = a.status;
          for (const auto& [k, v] : a.headers) res.set_header(k, v);
          res.set_content(a.body, "application/json");
        });
    ASSERT_TRUE(usageServer_.Start());
  }
  void TearDown() override {
    usageServer_.Stop();
    UsageEnv::TearDown();
  }

  // Answers in order; the last one repeats.
  void Script(std::vector<UsageAnswer> answers) {
    std::lock_guard lk(mu_);
    script_ = std::move(answers);
  }
  struct Seen {
    std::string auth, userAgent, beta, contentType;
  };
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string URL() const { return usageServer_.URL("/api/oauth/usage"); }
  static base::HttpClient Http() { return base::HttpClient(Client::kRequestTimeout); }

  static constexpr const char* kOK =
      R"({"five_hour":{"utilization":10,"resets_at":"2025-03-01T15:00:00Z"},"seven_day":{"utilization":20}})";

  testutil::LoopbackServer usageServer_;

 private:
  std::mutex mu_;
  std::vector<UsageAnswer> script_;
  std::vector<Seen> seen_;
};

TEST_F(ClientTest, ReadsUsageWithTheStoredToken) {
  WriteFakeClaude("2.1.7 (Claude Code)");
  FixClock(kNowMs);
  WriteFile(DefaultCredFile(), CredDoc("tok-file", "", kNowMs + 3600000));
  Script({{200, kOK}});
  Client client(URL(), Http(), clock_);
  auto s = client.Fetch();
  ASSERT_OK(s);
  EXPECT_EQ(base::FormatRFC3339Nano(s->CapturedAt), "1994-11-06T08:48:07Z");
  EXPECT_EQ(s->FiveHour.Utilization, 10);
  EXPECT_EQ(s->SevenDay.Utilization, 20);
  EXPECT_EQ(s->Raw, kOK);

  ASSERT_OK(client.Fetch());
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.auth, "Bearer tok-file");
    EXPECT_EQ(r.beta, "oauth-2025-04-20");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.userAgent,
              std::string("claude-code/2.1.7 quorlane (+") + QUORLANE_TEST_PROJECT_URL + ")");
  }
  EXPECT_EQ(ClaudeRuns(), (std::vector<std::string>{"run <unset>"})) << "version asked once";
}

TEST_F(ClientTest, VersionFallbackAndAccountSwitch) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string version;
  };
  std::vector<Case> cases = {
      {"no claude program", [] {}, "2.0.0"},
      {"claude fails", [&] { WriteFakeClaude("3.4.5", 1); }, "2.0.0"},
      {"no version in the output", [&] { WriteFakeClaude("claude dev build"); }, "2.0.0"},
      {"first of several", [&] { WriteFakeClaude("v10.20.30.40 and 1.2.3"); }, "10.20.30"},
  };
  WriteFile(DefaultCredFile(), CredDoc("tok", "", 0));
  Script({{200, kOK}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "claude");
    fs::remove(root_ / "claude.log");
    c.setup();
    Client client(URL());
    ASSERT_OK(client.Fetch());
    EXPECT_THAT(Requests().back().userAgent, StartsWith("claude-code/" + c.version + " "));
    size_t runs = ClaudeRuns().size();
    // Whatever the first query gave stays for the account, even once a
    // working program turns up.
    WriteFakeClaude("9.9.9");
    ASSERT_OK(client.Fetch());
    EXPECT_THAT(Requests().back().userAgent, StartsWith("claude-code/" + c.version + " "));
    EXPECT_EQ(ClaudeRuns().size(), runs);
  }

  // A new account asks again, with its configuration folder.
  fs::path acct = root_ / "acct";
  WriteFile(acct / ".credentials.json", CredDoc("tok-acct", "", 0));
  WriteFakeClaude("1.0.0");
  fs::remove(root_ / "claude.log");
  Client client(URL());
  ASSERT_OK(client.Fetch());
  EXPECT_EQ(Requests().back().auth, "Bearer tok");
  client.SetAccount(acct.string(), "", "");
  ASSERT_OK(client.Fetch());
  EXPECT_EQ(Requests().back().auth, "Bearer tok-acct") << "cached token forgotten";
  EXPECT_EQ(ClaudeRuns(), (std::vector<std::string>{"run <unset>", "run " + acct.string()}));
}

TEST_F(ClientTest, ErrorAnswers) {
  WriteFile(DefaultCredFile(), CredDoc("sk-ant-oat01-bearer", "", 0));
  FixClock(kNowMs);
  struct Case {
    const char* name;
    UsageAnswer answer;
    std::string err;
    std::chrono::nanoseconds retryAfter;
  };
  std::vector<Case> cases = {
      {"429 with seconds",
       {429, "", {{"Retry-After", "120"}}},
       "usage API rate limited (429), retry after 2m0s",
       120s},
      {"429 with a date",
       {429, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
       "usage API rate limited (429), retry after 1m30s",
       90s},
      {"429 with zero", {429, "", {{"Retry-After", "0"}}}, "usage API rate limited (429)", 0s},
      {"429 without header", {429, ""}, "usage API rate limited (429)", 0s},
      {"server error", {500, "boom"}, "usage API returned 500: boom", 0s},
      // A proxy that echoes the request it refused.
      {"echoed request",
       {502, "Authorization: Bearer sk-ant-oat01-bearer"},
       "usage API returned 502: Authorization: Bearer [redacted]",
       0s},
      {"malformed body",
       {200, "{\"five_hour\":"},
       "decode usage response: invalid JSON at byte 14",
       0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script({c.answer});
    Client client(URL(), Http(), clock_);
    auto s = client.Fetch();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.err);
    bool limited = c.answer.status == 429;
    EXPECT_EQ(IsRateLimited429(s.error()), limited);
    EXPECT_EQ(RetryAfterFrom(s.error()), c.retryAfter);
    EXPECT_EQ(RetryAfterFrom(s.error().Wrap("fetch usage")), c.retryAfter);
    EXPECT_EQ(IsRateLimited429(s.error().Wrap("fetch usage")), limited);
  }
}

// A loop logs a failure once while it repeats: failures of one kind compare
// equal whatever figures their texts carry, others do not.
TEST_F(ClientTest, FailuresOfOneKindAreOneFailure) {
  WriteFile(DefaultCredFile(), CredDoc("tok", "", 0));
  auto answered = [&](UsageAnswer a) {
    Script({std::move(a)});
    Client client(URL(), Http(), clock_);
    auto s = client.Fetch();
    EXPECT_FALSE(s.has_value());
    return s ? base::MakeError("") : s.error();
  };
  auto timedOut = [](std::string_view ms) {
    return base::MakeError(fmt::format("usage request: GET http://127.0.0.1:9/api/oauth/usage: "
                                       "Operation timed out after {} milliseconds with 0 bytes "
                                       "received",
                                       ms),
                           base::ErrorKind::Timeout);
  };
  struct Case {
    const char* name;
    base::Error a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same answer", answered({500, "boom"}), answered({500, "boom"}), true},
      {"a body with a request id", answered({503, "busy, request 1"}),
       answered({503, "busy, request 2"}), true},
      {"another status", answered({500, "boom"}), answered({503, "boom"}), false},
      {"a time-out a millisecond later", timedOut("30000"), timedOut("30001"), true},
      {"a time-out and an answer", timedOut("30000"), answered({504, "timed out"}), false},
      {"other texts", answered({200, "{\"five_hour\":"}), answered({200, "{\"five_hour\":1,"}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureKind(c.a) == FailureKind(c.b), c.same)
        << FailureKind(c.a) << " / " << FailureKind(c.b);
    EXPECT_EQ(FailureKind(c.a.Wrap("fetch")) == FailureKind(c.b.Wrap("fetch")), c.same);
  }
}

TEST_F(ClientTest, FailuresBeforeAndAroundTheRequest) {
  Client noCreds(URL());
  auto s = noCreds.Fetch();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "get token: no Claude Code OAuth token found (set CLAUDE_CODE_OAUTH_TOKEN, or "
            "authenticate via Claude Code)");
  EXPECT_TRUE(Requests().empty());

  WriteFile(DefaultCredFile(), CredDoc("tok", "", 0));
  testutil::LoopbackServer gone;
  ASSERT_TRUE(gone.Start());
  std::string url = gone.URL("/api/oauth/usage");
  gone.Stop();
  Client unreachable(url);
  auto t = unreachable.Fetch();
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message, StartsWith("usage request: GET " + url + ": "));

  std::stop_source stop;
  stop.request_stop();
  Client cancelled(URL());
  auto u = cancelled.Fetch(stop.get_token());
  ASSERT_FALSE(u.has_value());
  EXPECT_THAT(u.error().message, StartsWith("usage request: "));
  EXPECT_TRUE(u.error().Is(base::ErrorKind::Cancelled));
}

TEST_F(ClientTest, EnvironmentTokenRetriedOnceOn401) {
  setenv("CLAUDE_CODE_OAUTH_TOKEN", "env-tok", 1);
  WriteFile(DefaultCredFile(), CredDoc("tok-file", "", 0));
  Script({{401, "no"}});
  Client client(URL());
  auto s = client.Fetch();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "unauthorized (401)");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].auth, "Bearer env-tok");
  EXPECT_EQ(reqs[1].auth, "Bearer env-tok");
}

TEST_F(ClientTest, RefusedCachedTokenLeadsToRefreshAndRetry) {
  // The first reading caches a token that later expires in the store too.
  FixClock(kNowMs);
  WriteFile(DefaultCredFile(), CredDoc("tok-1", "r-1", kNowMs + 3600000));
  Script({{200, kOK}});
  Client client(URL(), Http(), clock_);
  ASSERT_OK(client.Fetch());

  WriteFile(DefaultCredFile(), CredDoc("tok-1", "r-1", kNowMs - 1000));
  Script({{401, "expired"}, {200, kOK}});
  auto s = client.Fetch();
  ASSERT_OK(s);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].auth, "Bearer tok-1") << "the cached token is sent without an expiry check";
  EXPECT_EQ(reqs[2].auth, "Bearer new-access-1");
  ASSERT_EQ(TokenRequests().size(), 1u);
  auto stored = nlohmann::json::parse(ReadFile(DefaultCredFile()));
  EXPECT_EQ(stored["claudeAiOauth"]["accessToken"], "new-access-1");

  // A second refusal is final.
  Script({{401, "still no"}});
  auto t = client.Fetch();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "unauthorized (401)");
}

TEST_F(ClientTest, FailedRelookupAfter401) {
  WriteFile(DefaultCredFile(), CredDoc("tok-1", "", 0));
  Script({{200, kOK}});
  Client client(URL());
  ASSERT_OK(client.Fetch());
  fs::remove(DefaultCredFile());
  Script({{401, ""}});
  auto s = client.Fetch();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message, StartsWith("refresh token: no Claude Code OAuth token found"));
}

}  // namespace
}  // namespace quorlane::usage
