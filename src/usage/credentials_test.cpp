#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/usage_env.hpp"

namespace quorlane::usage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::CredDoc;
using testutil::ReadFile;
using testutil::TokenAnswer;
using testutil::UsageEnv;
using testutil::WriteFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNotFound =
    "no Claude Code OAuth token found (set CLAUDE_CODE_OAUTH_TOKEN, or authenticate via Claude "
    "Code)";

TEST(ConfigDirSuffix, HashesThePathAsGiven) {
  struct Case {
    std::string dir, want;
  };
  for (const auto& c : std::vector<Case>{{"/u/p/.claude", "46a635fc"},
                                         {"/u/p/.claude/", "0c5b1a00"},  // no normalising
                                         {"", "e3b0c442"}}) {
    EXPECT_EQ(ConfigDirSuffix(c.dir), c.want) << c.dir;
  }
}

TEST(KeychainListings, ServiceNamesAndAccount) {
  std::string dump =
      "keychain: \"/k\"\nattributes:\n    \"svce\"<blob>=\"Claude Code-credentials\"\n"
      "attributes:\n    \"svce\"<blob>=\"Claude Code-credentials-b\"\n"
      "attributes:\n    \"svce\"<blob>=\"Other-credentials\"\n"
      "attributes:\n    \"svce\"<blob>=\"Claude Code-credentials-a\"\n"
      "attributes:\n    \"svce\"<blob>=\"Claude Code-credentials-a\"\n"
      "attributes:\n    \"svce\"<blob>=<NULL>\n";
  EXPECT_EQ(internal::ExtractServiceNames(dump),
            (std::vector<std::string>{"Claude Code-credentials-a", "Claude Code-credentials-b"}));
  EXPECT_TRUE(internal::ExtractServiceNames("").empty());

  EXPECT_EQ(internal::AccountAttr("    \"acct\"<blob>=\"me@x\"\n    \"acct\"<blob>=\"2nd\"\n"),
            "me@x");
  EXPECT_EQ(internal::AccountAttr("    \"acct\"<blob>=<NULL>\n"), "");
}

TEST(ParseBundle, DocumentsAndTheirFaults) {
  struct Case {
    const char* name;
    std::string raw;
    std::string err;  // empty: parses
  };
  std::vector<Case> cases = {
      {"full", CredDoc("a1", "r1", 1700000000000), ""},
      {"only access", R"({"claudeAiOauth":{"accessToken":"a1"}})", ""},
      {"broken JSON quoting a secret", R"({"claudeAiOauth":{"accessToken":"sk-secret-1)",
       "parse credentials: invalid JSON at byte 45"},
      {"no access token", R"({"claudeAiOauth":{"refreshToken":"r"}})",
       "no access token in credentials"},
      {"no oauth member", R"({"other":1})", "no access token in credentials"},
      {"oauth not an object", R"({"claudeAiOauth":"sk-secret-2"})",
       "parse credentials: claudeAiOauth is not an object"},
      {"expiry as text", R"({"claudeAiOauth":{"accessToken":"a","expiresAt":"soon"}})",
       "parse credentials: expiresAt is not an integer"},
      {"not an object", "[1]", "parse credentials: credential document is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = internal::ParseBundle(c.raw);
    if (c.err.empty()) {
      ASSERT_OK(b);
      EXPECT_EQ(b->AccessToken, "a1");
      EXPECT_EQ(b->RawJSON, c.raw);
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message, c.err);
      EXPECT_THAT(b.error().message, Not(HasSubstr("sk-secret")));
    }
  }
  ASSERT_OK_AND_ASSIGN(TokenBundle full, internal::ParseBundle(CredDoc("a1", "r1", 1700000000000)));
  EXPECT_EQ(full.RefreshToken, "r1");
  EXPECT_EQ(full.ExpiresAt, 1700000000000);
  EXPECT_EQ(base::FormatRFC3339Nano(ExpiresTime(full)), "2023-11-14T22:13:20Z");
  EXPECT_TRUE(ExpiresTime(TokenBundle{}).IsZero());
  TokenBundle far;
  far.ExpiresAt = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ExpiresTime(far).seconds.time_since_epoch().count(), 9223372036854775);
  EXPECT_EQ(ExpiresTime(far).nanos, 807000000);
}

TEST(BuildUpdatedJSON, KeepsEveryOtherMemberInKeyOrder) {
  std::string doc = R"({
    "zeta": {"b": 1, "a": [true, null]},
    "claudeAiOauth": {"subscriptionType": "max", "accessToken": "old", "refreshToken": "r-old",
                      "scopes": ["user:inference", "user:profile"], "expiresAt": 5},
    "alpha": 1.5
  })";
  ASSERT_OK_AND_ASSIGN(std::string out,
                       internal::BuildUpdatedJSON(doc, "new", "r-new", 1700000000123));
  EXPECT_EQ(out, R"({"alpha":1.5,"claudeAiOauth":{"accessToken":"new","expiresAt":1700000000123,)"
                 R"("refreshToken":"r-new","scopes":["user:inference","user:profile"],)"
                 R"("subscriptionType":"max"},"zeta":{"b":1,"a":[true,null]}})");

  ASSERT_OK_AND_ASSIGN(std::string keep, internal::BuildUpdatedJSON(doc, "new", "", 9));
  EXPECT_THAT(keep, HasSubstr(R"("refreshToken":"r-old")"));

  struct Bad {
    const char* doc;
    const char* err;
  };
  for (const Bad& bad : std::initializer_list<Bad>{
           {R"({"other":{}})", "credential document has no claudeAiOauth object"},
           {R"({"claudeAiOauth":"x"})", "credential document has no claudeAiOauth object"},
           {R"({"claudeAiOauth":null})", "credential document has no claudeAiOauth object"},
           {"[]", "credential document is not an object"},
           {"{", "invalid JSON at byte 2"}}) {
    SCOPED_TRACE(bad.doc);
    auto got = internal::BuildUpdatedJSON(bad.doc, "n", "r", 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, bad.err);
  }
}

// --- lookup ---------------------------------------------------------------------

class LookupTest : public UsageEnv {
 protected:
  // Account folder of a sandboxed project, with its sandbox keychain files.
  fs::path AccountDir() const { return root_ / "code" / "p" / ".local_home" / ".claude"; }
  std::string SandboxKeychain() const {
    return (root_ / "code" / "p" / ".local_home" / "Library" / "Keychains" / "sandbox.keychain-db")
        .string();
  }
  std::string PasswordFile() const {
    return (root_ / "code" / "p" / ".local_home" / ".keychain-password").string();
  }
  std::string AccountItem() const {
    return "Claude Code-credentials-" + ConfigDirSuffix(AccountDir().string());
  }
};

TEST_F(LookupTest, EachSourceInItsOrder) {
  const std::string kc = SandboxKeychain();
  struct Case {
    const char* name;
    std::function<void()> seed;
    bool pinned;       // look up the account folder (else the default account)
    bool withSandbox;  // hand over the sandbox keychain
    std::string token, source, item, keychainPath;
  };
  auto doc = [](const std::string& tok) { return CredDoc(tok, "r-" + tok, 0); };
  std::vector<Case> cases = {
      {"sandbox keychain first",
       [&] {
         security_->Lock(kc, "sandbox-pw");
         security_->PutItem(kc, AccountItem(), doc("sandbox"));
         security_->PutItem("", AccountItem(), doc("acct-kc"));
         WriteFile(AccountDir() / ".credentials.json", doc("acct-file"));
         security_->PutItem("", "Claude Code-credentials", doc("default-kc"));
       },
       true, true, "sandbox", "keychain", AccountItem(), kc},
      {"sandbox item missing: account file",
       [&] {
         security_->Lock(kc, "sandbox-pw");
         security_->PutItem("", AccountItem(), doc("acct-kc"));  // not looked at with a sandbox
         WriteFile(AccountDir() / ".credentials.json", doc("acct-file"));
       },
       true, true, "acct-file", "file", (AccountDir() / ".credentials.json").string(), ""},
      {"wrong sandbox password: account file",
       [&] {
         security_->Lock(kc, "another-pw");
         security_->PutItem(kc, AccountItem(), doc("sandbox"));
         WriteFile(AccountDir() / ".credentials.json", doc("acct-file"));
       },
       true, true, "acct-file", "file", (AccountDir() / ".credentials.json").string(), ""},
      {"account item in the default keychains",
       [&] {
         security_->PutItem("", AccountItem(), doc("acct-kc"));
         WriteFile(AccountDir() / ".credentials.json", doc("acct-file"));
       },
       true, false, "acct-kc", "keychain", AccountItem(), ""},
      {"account file before the default account",
       [&] {
         WriteFile(AccountDir() / ".credentials.json", doc("acct-file"));
         security_->PutItem("", "Claude Code-credentials", doc("default-kc"));
       },
       true, false, "acct-file", "file", (AccountDir() / ".credentials.json").string(), ""},
      {"pinned account with nothing: default keychain item",
       [&] {
         security_->PutItem("", "Claude Code-credentials", doc("default-kc"));
         WriteFile(DefaultCredFile(), doc("default-file"));
       },
       true, false, "default-kc", "keychain", "Claude Code-credentials", ""},
      {"discovered default item",
       [&] {
         security_->PutItem("", "Claude Code-credentials-zz", doc("discovered"));
         security_->PutItem("", "Claude Code-credentials-aa", R"({"claudeAiOauth":{}})");
         WriteFile(DefaultCredFile(), doc("default-file"));
       },
       false, false, "discovered", "keychain", "Claude Code-credentials-zz", ""},
      {"default credentials file",
       [&] {
         security_->PutItem("", "Claude Code-credentials", R"({"claudeAiOauth":{}})");
         WriteFile(DefaultCredFile(), doc("default-file"));
       },
       false, false, "default-file", "file", DefaultCredFile().string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(security_->Root());
    fs::create_directories(security_->Root() / "default");
    fs::remove_all(root_ / "code");
    fs::remove_all(home_ / ".claude");
    WriteFile(PasswordFile(), "  sandbox-pw\n");
    internal::ResetStateForTesting();
    c.seed();

    auto b = BundleForAccount(c.pinned ? AccountDir().string() : "", c.withSandbox ? kc : "",
                              c.withSandbox ? PasswordFile() : "");
    ASSERT_OK(b);
    EXPECT_EQ(b->AccessToken, c.token);
    EXPECT_EQ(b->RefreshToken, "r-" + c.token);
    EXPECT_EQ(b->Source, c.source);
    EXPECT_EQ(b->KeychainItem, c.item);
    EXPECT_EQ(b->KeychainPath, c.keychainPath);
    EXPECT_EQ(b->KeychainPw, c.token == "sandbox" ? "sandbox-pw" : "");
  }
}

TEST_F(LookupTest, NothingAnywhere) {
  auto b = BundleForAccount(AccountDir().string(), "", "");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, kNotFound);
  // A missing home folder is just one more source that yields nothing.
  unsetenv("HOME");
  auto c = BundleForAccount("", "", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, kNotFound);
}

TEST_F(LookupTest, SandboxPasswordOnlyOnStdin) {
  const std::string kc = SandboxKeychain();
  security_->Lock(kc, "sandbox-pw");
  security_->PutItem(kc, AccountItem(), CredDoc("tok-sandbox", "", 0));
  WriteFile(PasswordFile(), "sandbox-pw\n");
  auto b = BundleForAccount(AccountDir().string(), kc, PasswordFile());
  ASSERT_OK(b);
  bool sawUnlock = false;
  for (const auto& call : security_->Calls()) {
    for (const auto& a : call.argv) EXPECT_THAT(a, Not(HasSubstr("sandbox-pw")));
    for (const auto& e : call.env) EXPECT_THAT(e, Not(HasSubstr("sandbox-pw")));
    if (call.argv.size() > 1 && call.argv[1] == "unlock-keychain") {
      sawUnlock = true;
      EXPECT_EQ(call.stdin_data, "sandbox-pw\n");
    }
  }
  EXPECT_TRUE(sawUnlock);
}

// Which services the fake was asked for, in order.
std::vector<std::string> AskedServices(const std::vector<testutil::SecurityCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    for (size_t i = 1; i + 1 < c.argv.size(); ++i)
      if (c.argv[i] == "-s") out.push_back(c.argv[i + 1]);
    if (c.argv.size() > 1 && c.argv[1] == "dump-keychain") out.push_back("<dump>");
  }
  return out;
}

TEST_F(LookupTest, DiscoveredNameIsRememberedUntilReset) {
  security_->PutItem("", "Claude Code-credentials-b", CredDoc("tok-b", "", 0));
  security_->AddDumpText("    \"svce\"<blob>=\"Claude Code-credentials-a\"\n");  // listed, no item
  auto first = BundleForAccount("", "", "");
  ASSERT_OK(first);
  EXPECT_EQ(first->KeychainItem, "Claude Code-credentials-b");
  EXPECT_EQ(AskedServices(security_->Calls()),
            (std::vector<std::string>{"Claude Code-credentials", "<dump>",
                                      "Claude Code-credentials-a", "Claude Code-credentials-b"}));

  fs::remove(security_->Root() / "calls.log");
  ASSERT_OK(BundleForAccount("", "", ""));
  EXPECT_EQ(AskedServices(security_->Calls()),
            (std::vector<std::string>{"Claude Code-credentials-b"}));

  fs::remove(security_->Root() / "calls.log");
  ResetDiscoveredService();
  ASSERT_OK(BundleForAccount("", "", ""));
  EXPECT_EQ(AskedServices(security_->Calls()).front(), "Claude Code-credentials");

  // Once the remembered item stops yielding, the search starts over.
  fs::remove(security_->Root() / "calls.log");
  security_->PutItem("", "Claude Code-credentials", CredDoc("tok-plain", "", 0));
  security_->PutItem("", "Claude Code-credentials-b", "not json");
  auto after = BundleForAccount("", "", "");
  ASSERT_OK(after);
  EXPECT_EQ(after->AccessToken, "tok-plain");
  EXPECT_EQ(AskedServices(security_->Calls()),
            (std::vector<std::string>{"Claude Code-credentials-b", "Claude Code-credentials"}));
}

// --- refresh ----------------------------------------------------------------------

class RefreshTest : public UsageEnv {
 protected:
  static constexpr int64_t kNow = 1750000000000;  // a whole millisecond

  // The account folder acct's expired credential as item of the sandbox
  // keychain kc, locked with "kc-secret-pw" (its password file beside it),
  // and a token endpoint that answers the refresh.
  base::Result<TokenBundle> SandboxBundle(const std::string& kc, const std::string& item) {
    FixClock(kNow);
    const std::string pwFile = (root_ / ".keychain-password").string();
    security_->Lock(kc, "kc-secret-pw");
    WriteFile(pwFile, "kc-secret-pw\n");
    security_->PutItem(kc, item, CredDoc("a-secret-old", "r-secret-old", kNow - 1000),
                       "dev@example");
    AnswerTokens(
        {200,
         R"({"access_token":"a-secret-new","refresh_token":"r-secret-new","expires_in":3600})"});
    return BundleForAccount((root_ / "acct").string(), kc, pwFile);
  }

  TokenBundle FileBundle(const fs::path& file, int64_t expiresAt,
                         const std::string& refresh = "r-old") {
    WriteFile(file,
              CredDoc("a-old", refresh, expiresAt, {{"mcpOAuth", {{"k", "v"}}}},
                      {{"scopes", {"user:inference"}}, {"subscriptionType", "max"}}),
              fs::perms(0644));
    auto b = BundleForAccount(file.parent_path().string(), "", "");
    EXPECT_OK(b);
    return b ? *b : TokenBundle{};
  }
};

TEST_F(RefreshTest, MarginDecidesWhetherToRefresh) {
  struct Case {
    const char* name;
    int64_t expiresAt;
    std::string refresh;
    bool refreshed;
  };
  std::vector<Case> cases = {
      {"expires in exactly 5:00", kNow + 300000, "r-old", true},
      {"expires in 5:01", kNow + 301000, "r-old", false},
      {"expired long ago", kNow - 3600000, "r-old", true},
      {"expiry unknown", 0, "r-old", true},
      {"expired without refresh token", kNow - 3600000, "", false},
      {"expiry beyond any clock", std::numeric_limits<int64_t>::max(), "r-old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetStateForTesting();
    FixClock(kNow);
    size_t before = TokenRequests().size();
    TokenBundle b = FileBundle(root_ / "acct" / ".credentials.json", c.expiresAt, c.refresh);
    auto fresh = EnsureFresh(&b, clock_);
    ASSERT_OK(fresh);
    EXPECT_EQ(fresh->Refreshed, c.refreshed);
    EXPECT_EQ(TokenRequests().size() - before, c.refreshed ? 1u : 0u);
    EXPECT_EQ(fresh->AccessToken, b.AccessToken);
    if (c.refreshed) {
      EXPECT_THAT(fresh->AccessToken, HasSubstr("new-access-"));
      EXPECT_EQ(b.ExpiresAt, kNow + 3600000);
      // The written document now carries the expiry: a later read does not refresh.
      AdvanceClock(31s);
      auto again = BundleForAccount((root_ / "acct").string(), "", "");
      ASSERT_OK(again);
      EXPECT_EQ(again->ExpiresAt, kNow + 3600000);
      auto second = EnsureFresh(&*again, clock_);
      ASSERT_OK(second);
      EXPECT_FALSE(second->Refreshed);
    } else {
      EXPECT_EQ(fresh->AccessToken, "a-old");
    }
  }
}

TEST_F(RefreshTest, FileWriteBackKeepsTheDocumentAndIsPrivate) {
  FixClock(kNow);
  fs::path file = root_ / "acct" / ".credentials.json";
  TokenBundle b = FileBundle(file, 0);
  auto fresh = EnsureFresh(&b, clock_);
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->AccessToken, "new-access-1");
  EXPECT_EQ(ReadFile(file),
            R"({"claudeAiOauth":{"accessToken":"new-access-1","expiresAt":1750003600000,)"
            R"("refreshToken":"new-refresh-1","scopes":["user:inference"],)"
            R"("subscriptionType":"max"},"mcpOAuth":{"k":"v"}})");
  EXPECT_EQ(b.RawJSON, ReadFile(file));
  EXPECT_EQ(b.RefreshToken, "new-refresh-1");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), ".credentials.json") << "left behind: " << e.path();

  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
            nlohmann::json({{"grant_type", "refresh_token"},
                            {"client_id", QUORLANE_TEST_CLIENT_ID},
                            {"refresh_token", "r-old"}}));
  EXPECT_EQ(reqs[0].body.find("\"grant_type\""), 1u);
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_THAT(reqs[0].userAgent, StartsWith("claude-cli/"));
  EXPECT_TRUE(LogLines().empty());
}

// Documents a parse-and-encode round trip would change: every member but the
// three refreshed ones must come back as written, only without the white
// space between tokens and with the keys of both levels in order.
struct WrittenDoc {
  const char* name;
  std::string doc;
  std::string want;  // "{exp}" is the new expiry
};

const WrittenDoc kWrittenDocs[] = {
    {"numbers as written",
     R"({
  "numbers": {"big": 12345678901234567890123, "exp": 1e2, "negZero": -0, "frac": 1.50,
              "small": -1E-7},
  "claudeAiOauth": {"accessToken": "a-old", "refreshToken": "r-old", "expiresAt": 1,
                    "orgId": 12345678901234567890123, "rate": 2.5e+3},
  "z": -0
})",
     R"({"claudeAiOauth":{"accessToken":"a-new","expiresAt":{exp},)"
     R"("orgId":12345678901234567890123,"rate":2.5e+3,"refreshToken":"r-new"},)"
     R"("numbers":{"big":12345678901234567890123,"exp":1e2,"negZero":-0,"frac":1.50,)"
     R"("small":-1E-7},"z":-0})"},
    {"escapes and blanks inside strings as written",
     R"({"claudeAiOauth": {"accessToken": "a-old", "refreshToken": "r-old", "expiresAt": 0,
    "name": "Ren\u00e9e", "path": "a\/b", "emoji": "\ud83d\ude00",
    "tricky": "x\", \"y\": {[\\"},
  "display": "caf\u00E9 \t<&>  end"})",
     R"({"claudeAiOauth":{"accessToken":"a-new","emoji":"\ud83d\ude00","expiresAt":{exp},)"
     R"("name":"Ren\u00e9e","path":"a\/b","refreshToken":"r-new","tricky":"x\", \"y\": {[\\"},)"
     R"("display":"caf\u00E9 \t<&>  end"})"},
    {"nested members keep their order, a missing expiry is added",
     R"({
  "mcpOAuth": {"zed": {"y": 1, "x": [ 1 , {"b": null, "a": true} ]}, "abc": [ ]},
  "claudeAiOauth": {"accessToken": "a-old", "refreshToken": "r-old",
                    "scopes": [ "user:inference" ], "subscriptionType": "max", "zz": { }},
  "zzz": "after"
})",
     R"({"claudeAiOauth":{"accessToken":"a-new","expiresAt":{exp},"refreshToken":"r-new",)"
     R"("scopes":["user:inference"],"subscriptionType":"max","zz":{}},)"
     R"("mcpOAuth":{"zed":{"y":1,"x":[1,{"b":null,"a":true}]},"abc":[]},"zzz":"after"})"},
    {"escaped keys keep their spelling and sort by what they spell",
     R"({"\u00e9t\u00e9": 1, "claude\u0041iOauth": {"access\u0054oken": "a-old",
  "refreshToken": "r-old", "expires\u0041t": 5, "\u0061": 1}, "zeta": 2})",
     R"({"claude\u0041iOauth":{"\u0061":1,"access\u0054oken":"a-new","expires\u0041t":{exp},)"
     R"("refreshToken":"r-new"},"zeta":2,"\u00e9t\u00e9":1})"},
    {"duplicate keys: the last one counts, once",
     R"({"claudeAiOauth": {"accessToken": "stale"}, "x": 1,
  "claudeAiOauth": {"accessToken": "a-old", "refreshToken": "r-stale", "refreshToken": "r-old",
                    "expiresAt": 9, "expiresAt": 5},
  "x": 1e0})",
     R"({"claudeAiOauth":{"accessToken":"a-new","expiresAt":{exp},"refreshToken":"r-new"},)"
     R"("x":1e0})"},
    {"byte-order mark and CRLF layout",
     "\xEF\xBB\xBF{\r\n\t\"claudeAiOauth\": {\r\n\t\t\"accessToken\": \"a-old\",\r\n"
     "\t\t\"refreshToken\": \"r-old\"\r\n\t},\r\n\t\"n\": 1.0e-0\r\n}\r\n",
     R"({"claudeAiOauth":{"accessToken":"a-new","expiresAt":{exp},"refreshToken":"r-new"},)"
     R"("n":1.0e-0})"},
};

TEST_F(RefreshTest, WriteBackKeepsEveryOtherMemberAsWritten) {
  AnswerTokens({200, R"({"access_token":"a-new","refresh_token":"r-new","expires_in":3600})"});
  const fs::path file = root_ / "acct" / ".credentials.json";
  for (const WrittenDoc& c : kWrittenDocs) {
    std::string want = c.want;
    want.replace(want.find("{exp}"), 5, std::to_string(kNow + 3600000));
    for (std::string_view source : {kSourceFile, kSourceKeychain}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, source));
      internal::ResetStateForTesting();
      FixClock(kNow);
      const bool inKeychain = source == kSourceKeychain;
      if (inKeychain)
        security_->PutItem("", "Claude Code-credentials", c.doc, "me");
      else
        WriteFile(file, c.doc);
      ASSERT_OK_AND_ASSIGN(TokenBundle b,
                           BundleForAccount(inKeychain ? "" : file.parent_path().string(), "", ""));
      ASSERT_EQ(b.Source, source);
      ASSERT_EQ(b.RefreshToken, "r-old");

      ASSERT_OK_AND_ASSIGN(FreshToken fresh, EnsureFresh(&b, clock_));
      EXPECT_EQ(fresh.AccessToken, "a-new");
      const std::string stored =
          inKeychain ? security_->Item("", "Claude Code-credentials").value_or("") : ReadFile(file);
      EXPECT_EQ(stored, want);
      EXPECT_EQ(b.RawJSON, stored);
      EXPECT_TRUE(nlohmann::json::accept(stored));
    }
  }
}

TEST_F(RefreshTest, AnswerWithoutRefreshTokenKeepsTheOldOne) {
  FixClock(kNow);
  AnswerTokens({200, R"({"access_token":"a-new","expires_in":60})"});
  fs::path file = root_ / "acct" / ".credentials.json";
  TokenBundle b = FileBundle(file, 0);
  ASSERT_OK(EnsureFresh(&b, clock_));
  auto stored = nlohmann::json::parse(ReadFile(file));
  EXPECT_EQ(stored["claudeAiOauth"]["refreshToken"], "r-old");
  EXPECT_EQ(stored["claudeAiOauth"]["accessToken"], "a-new");
  EXPECT_EQ(stored["claudeAiOauth"]["expiresAt"], kNow + 60000);
  EXPECT_EQ(b.RefreshToken, "r-old");
}

TEST_F(RefreshTest, SandboxKeychainWriteBackSendsNoSecretAsArgument) {
  const std::string kc = (root_ / "sandbox.keychain-db").string();
  const std::string item = "Claude Code-credentials-" + ConfigDirSuffix((root_ / "acct").string());
  auto b = SandboxBundle(kc, item);
  ASSERT_OK(b);
  security_->Lock(kc, "kc-secret-pw");  // locked again since the read: write-back must unlock
  auto fresh = EnsureFresh(&*b, clock_);
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->AccessToken, "a-secret-new");

  auto stored = security_->Item(kc, item);
  ASSERT_TRUE(stored.has_value());
  auto doc = nlohmann::json::parse(*stored);
  EXPECT_EQ(doc["claudeAiOauth"]["accessToken"], "a-secret-new");
  EXPECT_EQ(doc["claudeAiOauth"]["refreshToken"], "r-secret-new");
  EXPECT_EQ(security_->Account(kc, item).value_or(""), "dev@example");
  EXPECT_FALSE(security_->Item("", item).has_value()) << "written to the wrong keychain";

  auto calls = security_->Calls();
  ASSERT_FALSE(calls.empty());
  bool wroteViaStdin = false;
  for (const auto& call : calls) {
    for (const std::string& s : {std::string("secret"), testutil::FakeHex("a-secret-new")}) {
      for (const auto& a : call.argv) EXPECT_THAT(a, Not(HasSubstr(s)));
      for (const auto& e : call.env) EXPECT_THAT(e, Not(HasSubstr(s)));
    }
    if (call.argv.size() > 1 && call.argv[1] == "-i") {
      wroteViaStdin = true;
      EXPECT_THAT(call.stdin_data, HasSubstr(testutil::FakeHex(*stored)));
      EXPECT_THAT(call.stdin_data, HasSubstr("\"-a\" \"dev@example\""));
    }
  }
  EXPECT_TRUE(wroteViaStdin);
}

// A keychain tool that fails and echoes what it read puts neither the
// keychain's password nor the credential document in the error.
TEST_F(RefreshTest, AFailingKeychainToolsEchoCarriesNoSecret) {
  const std::string kc = (root_ / "sandbox.keychain-db").string();
  auto b =
      SandboxBundle(kc, "Claude Code-credentials-" + ConfigDirSuffix((root_ / "acct").string()));
  ASSERT_OK(b);
  security_->EchoAndFail();

  auto fresh = EnsureFresh(&*b, clock_);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_THAT(fresh.error().message, HasSubstr("[redacted]")) << "the echo is in the error";
  for (const std::string& s : {std::string("secret"), testutil::FakeHex("a-secret-new")})
    EXPECT_THAT(fresh.error().message, Not(HasSubstr(s)));
}

TEST_F(RefreshTest, DefaultKeychainWriteBack) {
  FixClock(kNow);
  security_->PutItem("", "Claude Code-credentials", CredDoc("a-old", "r-old", 0), "me");
  auto b = BundleForAccount("", "", "");
  ASSERT_OK(b);
  auto fresh = EnsureFresh(&*b, clock_);
  ASSERT_OK(fresh);
  auto doc = nlohmann::json::parse(security_->Item("", "Claude Code-credentials").value_or("{}"));
  EXPECT_EQ(doc["claudeAiOauth"]["accessToken"], "new-access-1");
  EXPECT_EQ(security_->Account("", "Claude Code-credentials").value_or(""), "me");
}

TEST_F(RefreshTest, KeychainDocumentTooLongForOneLineIsNotStoredCut) {
  FixClock(kNow);
  // Hex doubles it: far beyond what the tool reads as one interactive line.
  std::string doc =
      CredDoc("a-old", "r-old", 0, {{"mcpOAuth", {{"blob", std::string(2500, 'x')}}}});
  security_->PutItem("", "Claude Code-credentials", doc, "me");
  auto b = BundleForAccount("", "", "");
  ASSERT_OK(b);
  auto fresh = EnsureFresh(&*b, clock_);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_THAT(fresh.error().message,
              StartsWith("persist refreshed token (new token NOT used): keychain "
                         "write-back: credential document of "));
  EXPECT_THAT(fresh.error().message, HasSubstr(" is too large for the keychain tool's"));
  EXPECT_EQ(security_->Item("", "Claude Code-credentials").value_or(""), doc);
  EXPECT_EQ(b->AccessToken, "a-old");
}

TEST_F(RefreshTest, ReadBackMismatchKeepsTheOldToken) {
  FixClock(kNow);
  security_->PutItem("", "Claude Code-credentials", CredDoc("a-old", "r-old", 0));
  security_->IgnoreWrites();
  auto b = BundleForAccount("", "", "");
  ASSERT_OK(b);
  const TokenBundle before = *b;
  auto fresh = EnsureFresh(&*b, clock_);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().message,
            "verify refreshed token (new token NOT used): verify mismatch: written token not "
            "found on read-back");
  EXPECT_EQ(b->AccessToken, "a-old");
  EXPECT_EQ(b->RawJSON, before.RawJSON);
  // The vendor rotated the refresh token and we could not store it.
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" [ERROR] "));
  EXPECT_THAT(lines[0], HasSubstr("may need a new login"));
  EXPECT_THAT(lines[0], Not(HasSubstr("new-refresh")));
  EXPECT_THAT(lines[0], Not(HasSubstr("new-access")));

  // No reuse of the token that was never stored.
  auto again = EnsureFresh(&*b, clock_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(TokenRequests().size(), 2u);
}

TEST_F(RefreshTest, PersistFailureWithoutRotationLogsNothing) {
  FixClock(kNow);
  AnswerTokens({200, R"({"access_token":"a-new","expires_in":60})"});
  TokenBundle b = FileBundle(root_ / "acct" / ".credentials.json", 0);
  b.KeychainItem = (root_ / "gone" / ".credentials.json").string();
  auto fresh = EnsureFresh(&b, clock_);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_THAT(fresh.error().message, StartsWith("persist refreshed token (new token NOT used): "));
  EXPECT_EQ(b.AccessToken, "a-old");
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RefreshTest, TokenEndpointFailures) {
  // Plain texts rather than nested TokenAnswers: a Release build of GCC 12
  // takes their destruction for a read of uninitialised strings.
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      {"refused", 400, R"({"error":"invalid_grant"})",
       "oauth refresh: refresh returned 400: invalid_grant"},
      {"refused with a description", 400,
       R"({"error":"invalid_grant","error_description":"refresh token r-old-0123456789 revoked"})",
       "oauth refresh: refresh returned 400: invalid_grant (refresh token [redacted] revoked)"},
      // A proxy or portal in front of the endpoint that echoes the request.
      {"echoed request", 400,
       R"({"grant_type":"refresh_token","refresh_token":"r-old-0123456789"})",
       "oauth refresh: refresh returned 400"},
      {"server error", 500, "boom r-old-0123456789", "oauth refresh: refresh returned 500"},
      {"malformed answer", 200, R"({"access_token":"sk-ant-oat-secret)",
       "oauth refresh: parse refresh response: invalid JSON at byte 35"},
      {"wrong member type", 200, R"({"access_token":"x","expires_in":"soon"})",
       "oauth refresh: parse refresh response: expires_in is not an integer"},
      {"no access token", 200, R"({"refresh_token":"sk-r","expires_in":5})",
       "oauth refresh: refresh response missing access_token"},
  };
  fs::path file = root_ / "acct" / ".credentials.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetStateForTesting();  // a refusal would hold back the next case
    FixClock(kNow);
    AnswerTokens({c.status, c.body});
    TokenBundle b = FileBundle(file, 0, "r-old-0123456789");
    std::string stored = ReadFile(file);
    auto fresh = EnsureFresh(&b, clock_);
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().message, c.err);
    EXPECT_THAT(fresh.error().message, Not(HasSubstr("secret")));
    EXPECT_THAT(fresh.error().message, Not(HasSubstr("r-old-0123456789")));
    EXPECT_EQ(b.AccessToken, "a-old");
    EXPECT_EQ(ReadFile(file), stored);
  }

  // Nothing listening.
  internal::ResetStateForTesting();
  tokenServer_.Stop();
  TokenBundle b = FileBundle(file, 0);
  auto fresh = EnsureFresh(&b, clock_);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_THAT(fresh.error().message, StartsWith("oauth refresh: POST http://127.0.0.1:"));
}

// A refresh token the endpoint refused is not offered again before its
// back-off (1 min, then doubling to 30 min); a new login's is, at once; an
// answer that is no refusal holds nothing back.
TEST_F(RefreshTest, RefusedRefreshIsNotRetriedBeforeItsBackOff) {
  FixClock(kNow);
  fs::path file = root_ / "acct" / ".credentials.json";
  AnswerTokens({400, R"({"error":"invalid_grant"})"});
  const std::string refusal = "refresh returned 400: invalid_grant";
  auto attempt = [&](const std::string& refresh) {
    TokenBundle b = FileBundle(file, kNow - 1, refresh);
    return EnsureFresh(&b, clock_);
  };

  auto first = attempt("r-old");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, base::ErrorKind::Unauthenticated);
  EXPECT_EQ(TokenRequests().size(), 1u);

  AdvanceClock(59s);
  auto held = attempt("r-old");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message, "oauth refresh: " + refusal + " (not retried for 1s)");
  EXPECT_EQ(held.error().kind, base::ErrorKind::Unauthenticated);
  // The text counts down; what it repeats does not, wrapped or not.
  EXPECT_EQ(HeldRefusalOf(held.error().Wrap("get token")), refusal);
  EXPECT_EQ(HeldRefusalOf(first.error()), "") << "the refusal itself is not held";
  EXPECT_EQ(TokenRequests().size(), 1u) << "no exchange during the back-off";

  // Each refusal of the same token doubles the wait: 1, 2, 4 ... 30 minutes.
  AdvanceClock(1s);
  for (auto wait : {2min, 4min, 8min, 16min, 30min, 30min}) {
    SCOPED_TRACE(wait.count());
    const size_t before = TokenRequests().size();
    ASSERT_FALSE(attempt("r-old").has_value());
    EXPECT_EQ(TokenRequests().size(), before + 1);
    AdvanceClock(wait - 1s);
    ASSERT_FALSE(attempt("r-old").has_value());
    EXPECT_EQ(TokenRequests().size(), before + 1) << "still inside the doubled wait";
    AdvanceClock(1s);
  }

  // Logging in again brings another refresh token: tried at once, and its
  // success clears the refusal.
  AnswerTokens({200, R"({"access_token":"a-new","refresh_token":"r-new","expires_in":3600})"});
  const size_t before = TokenRequests().size();
  auto relogged = attempt("r-login");
  ASSERT_OK(relogged);
  EXPECT_EQ(relogged->AccessToken, "a-new");
  EXPECT_EQ(TokenRequests().size(), before + 1);

  // A server failure is no verdict on the token: the next call tries again.
  internal::ResetStateForTesting();
  AnswerTokens({503, "busy"});
  ASSERT_FALSE(attempt("r-old").has_value());
  auto retried = attempt("r-old");
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error().kind, base::ErrorKind::Other);
  EXPECT_EQ(TokenRequests().size(), before + 3);
}

TEST_F(RefreshTest, SingleFlightUnderConcurrentCallers) {
  // The callers queue behind one slow exchange.
  FixClock(kNow);
  WriteFile(DefaultCredFile(), CredDoc("a-old", "r-old", kNow + 1000));
  AnswerTokens(
      {200, R"({"access_token":"a-new-{n}","refresh_token":"r-new-{n}","expires_in":3600})", 300});
  constexpr int kCallers = 8;
  std::vector<TokenBundle> bundles;
  for (int i = 0; i < kCallers; ++i) {
    auto b = BundleForAccount("", "", "");
    ASSERT_OK(b);
    bundles.push_back(*b);
  }
  std::vector<base::Result<FreshToken>> results(kCallers, base::Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i)
      threads.emplace_back([&, i] { results[i] = EnsureFresh(&bundles[i], clock_); });
  }
  EXPECT_EQ(TokenRequests().size(), 1u);
  for (const auto& r : results) {
    ASSERT_OK(r);
    EXPECT_EQ(r->AccessToken, "a-new-1");
    EXPECT_TRUE(r->Refreshed);
  }
}

TEST_F(RefreshTest, ReuseIsKeyedByCredentialAndLastsThirtySeconds) {
  FixClock(kNow);
  fs::path fileA = root_ / "a" / ".credentials.json";
  TokenBundle a = FileBundle(fileA, kNow - 1);
  TokenBundle staleA = a;
  TokenBundle b = FileBundle(root_ / "b" / ".credentials.json", kNow - 1);

  auto ra = EnsureFresh(&a, clock_);
  ASSERT_OK(ra);
  EXPECT_EQ(ra->AccessToken, "new-access-1");

  // Another account's credential within the window: its own exchange.
  auto rb = EnsureFresh(&b, clock_);
  ASSERT_OK(rb);
  EXPECT_EQ(rb->AccessToken, "new-access-2");

  // The first credential again, from before the refresh: reuse only for the
  // credential the last refresh came from.
  AdvanceClock(29s);
  TokenBundle stale2 = staleA;
  auto again = EnsureFresh(&stale2, clock_);
  ASSERT_OK(again);
  EXPECT_EQ(again->AccessToken, "new-access-3");

  TokenBundle stale3 = staleA;
  auto reused = EnsureFresh(&stale3, clock_);
  ASSERT_OK(reused);
  EXPECT_EQ(reused->AccessToken, "new-access-3");
  EXPECT_TRUE(reused->Refreshed);
  EXPECT_EQ(stale3.AccessToken, "a-old") << "reuse leaves the bundle as it is";
  EXPECT_EQ(TokenRequests().size(), 3u);

  AdvanceClock(30s);
  TokenBundle stale4 = staleA;
  auto later = EnsureFresh(&stale4, clock_);
  ASSERT_OK(later);
  EXPECT_EQ(later->AccessToken, "new-access-4");
}

TEST_F(RefreshTest, WriteBackRefusesOtherSources) {
  TokenBundle file{"a", "r", 0, "file", (root_ / "x.json").string()};
  TokenBundle kc{"a", "r", 0, "keychain", "Claude Code-credentials"};
  TokenBundle odd{"a", "r", 0, "vault", "x"};
  EXPECT_EQ(WriteBackFile(kc, "{}").error().message, R"(cannot write back to source "keychain")");
  EXPECT_EQ(WriteBackKeychain(file, "{}").error().message, R"(cannot write back to source "file")");
  EXPECT_EQ(internal::PersistBundle(odd, "{}").error().message,
            R"(unknown source "vault" for write-back)");
  EXPECT_EQ(VerifyWriteBack(odd, "a").error().message, R"(unknown source "vault")");
  EXPECT_EQ(EnsureFresh(nullptr).error().message, "nil token bundle");

  auto missing = VerifyWriteBack(file, "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, StartsWith("verify read-back: "));
  WriteFile(root_ / "x.json", "{");
  EXPECT_EQ(VerifyWriteBack(file, "a").error().message,
            "verify parse: parse credentials: invalid JSON at byte 2");
}

}  // namespace
}  // namespace quorlane::usage
