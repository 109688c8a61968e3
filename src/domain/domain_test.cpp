/*
 * Checks the rules computed from records, the membership tests for the value sets, and the exact
 * JSON text of the wire records. Small builders supply base records; most wire cases alter a copy
 * and hand it either to a comparison with literal text or to a comparison between the tree form
 * and the streamed form. The second comparison shows only that the two forms match, so the literal
 * cases are what fix key names, key order and which keys vanish when empty. The tests share no
 * mutable state and can run in any order.
 */
#include "domain/domain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>

namespace quorlane::domain {
namespace {

using base::json::Encode;

// Each row gives a reset id, the previous run and the attempt expected. The reset comparison is
// strict: with run 12 at attempt 4, reset ids 12 and 13 give 0 and only 11 gives 4. A run that was
// no attempt drops by one, so attempt 2 gives 1 and attempt 1 gives 0.
TEST(Rules, EffectiveAttempt) {
  // Status stays empty here, so a row built with refusedBy is discounted on RateLimitType alone.
  // Returning an optional lets the same column also hold std::nullopt for a task without runs.
  auto run = [](int64_t id, int64_t attempt, std::string refusedBy = "") {
    domain::Run r;
    r.ID = id;
    r.Attempt = attempt;
    r.RateLimitType = std::move(refusedBy);
    return std::optional<domain::Run>(r);
  };
  // Leaves RateLimitType empty, which is what tells a suspension from a refusal although both can
  // carry the rate-limited status. The session text then decides: attempt 2 counts as 1 with no
  // session and as 2 with one.
  auto suspended = [&](int64_t id, int64_t attempt, std::string session) {
    auto r = run(id, attempt);
    r->Status = std::string(kRunRateLimited);
    r->SessionID = std::move(session);
    return r;
  };
  struct Case {
    const char* name;
    int64_t resetID;
    std::optional<domain::Run> prior;
    int64_t want;
  } cases[] = {
      {"no previous run", 0, std::nullopt, 0},
      {"no previous run after a reset", 9, std::nullopt, 0},
      {"previous run is the reset point", 12, run(12, 4), 0},
      {"previous run before the reset point", 13, run(12, 4), 0},
      {"previous run after the reset point", 11, run(12, 4), 4},
      {"no reset yet", 0, run(3, 2), 2},
      {"refused by a limit: no attempt", 0, run(3, 2, "seven_day"), 1},
      {"refused at the first attempt", 0, run(3, 1, std::string(kLimitAccount)), 0},
      {"refused before the reset point", 5, run(3, 2, "five_hour"), 0},
      {"suspended before a session: no attempt", 0, suspended(3, 2, ""), 1},
      {"suspended in its session counts", 0, suspended(3, 2, "sess"), 2},
  };
  // The row's name is streamed into the failure message, because the values alone would not tell
  // which row broke. EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveAttempt(c.resetID, c.prior), c.want) << c.name;
  }
}

// The comparison is exact, so lower-case "merged" is not terminal. "GONE" is not terminal either,
// which means such a pull request stays open to further probes, as does one with the empty state
// or a state outside the named constants.
TEST(Rules, TerminalOnlyForMergedAndClosed) {
  struct Case {
    const char* state;
    bool want;
  } cases[] = {
      {"", false},      {"OPEN", false},   {"GONE", false},  {"MERGED", true},
      {"CLOSED", true}, {"merged", false}, {"DRAFT", false},
  };
  for (const auto& c : cases) {
    TaskPR pr;
    pr.PRState = c.state;
    EXPECT_EQ(Terminal(pr), c.want) << "state " << c.state;
  }
}

// The largest int64 value guards against a narrower integer or a floating-point detour when the id
// is turned into text. The line count is a plain sum: 120 added and 35 removed give 155.
TEST(Rules, DisplayIDAndLinesChanged) {
  EXPECT_EQ(DisplayID(42), "QL42");
  EXPECT_EQ(DisplayID(7), "QL7");
  EXPECT_EQ(DisplayID(9223372036854775807), "QL9223372036854775807");
  domain::Run r;
  r.LinesAdded = 120;
  r.LinesRemoved = 35;
  EXPECT_EQ(LinesChanged(r), 155);
}

TEST(Rules, AvailableModelsInMenuOrder) {
  // Copied into pairs because ModelInfo declares no equality operator, while pairs of strings
  // compare and print on their own.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : AvailableModels()) got.emplace_back(m.ID, m.Name);
  // Vectors compare element by element, so moving a model in the menu fails this as surely as
  // renaming one. A change to the menu has to be made here too, and the encoded check below
  // depends on which model stands second.
  std::vector<std::pair<std::string, std::string>> want = {
      {"claude-opus-5", "Opus 5"},     {"claude-opus-4-6", "Opus 4.6"},
      {"claude-sonnet-5", "Sonnet 5"}, {"claude-sonnet-4-6", "Sonnet 4.6"},
      {"claude-fable-5", "Fable 5"},   {"claude-haiku-4-5-20251001", "Haiku 4.5"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(Encode(ToJson(AvailableModels()[1])), R"({"id":"claude-opus-4-6","name":"Opus 4.6"})");
}

// The first and last task statuses are both tried, so a check that stops short of either end of
// the list is caught. Other rows take a value from a neighbouring set, such as "succeeded" for a
// task or "user" for a capture initiator, to show that the sets are not mixed.
TEST(ValueSets, Membership) {
  struct Case {
    const char* name;
    // Holds the checker itself, so one table can cover functions for different sets as long as
    // they share the signature.
    std::function<bool(std::string_view)> check;
    std::string_view value;
    bool want;
  } cases[] = {
      {"task status first", IsValidTaskStatus, "queued", true},
      {"task status last", IsValidTaskStatus, "awaiting_human", true},
      {"task status is case sensitive", IsValidTaskStatus, "Queued", false},
      {"run status is not a task status", IsValidTaskStatus, "succeeded", false},
      {"empty task status", IsValidTaskStatus, "", false},
      {"run status", IsValidRunStatus, "rate_limited", true},
      {"task status is not a run status", IsValidRunStatus, "queued", false},
      {"size", IsValidTaskSize, "large", true},
      {"size unknown", IsValidTaskSize, "huge", false},
      {"request kind", IsValidRequestKind, "capture_approval", true},
      {"request kind unknown", IsValidRequestKind, "approval", false},
      {"request status expired", IsValidRequestStatus, "expired", true},
      {"request status spelled the other way", IsValidRequestStatus, "cancelled", false},
      {"initiator", IsValidCaptureInitiator, "agent", true},
      {"initiator unknown", IsValidCaptureInitiator, "user", false},
      {"mode", IsValidCaptureMode, "video", true},
      {"mode unknown", IsValidCaptureMode, "audio", false},
      {"capture status", IsValidCaptureStatus, "processing", true},
      {"capture status unknown", IsValidCaptureStatus, "done", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.check(c.value), c.want) << c.name;
  }
}

Task plainTask() {
  Task t;
  t.ID = 42;
  t.Title = "Fix <login> & logout";
  t.Prompt = "p";
  t.Size = "medium";
  t.SortOrder = 3;
  t.Status = "queued";
  t.CreatedAt = "2025-03-01T14:05:09Z";
  t.UpdatedAt = "2025-03-01T14:05:09Z";
  return t;
}

// PRCheckedAt and PRProbeFailures keep their defaults, and the expected text shows both are still
// written, as "" and 0. The draft flag is true so that a flag lost on the way out cannot pass for
// the default.
TaskPR samplePR() {
  TaskPR pr;
  pr.ID = 1;
  pr.TaskID = 42;
  pr.RunID = 9;
  pr.Repo = "acme/app";
  pr.Branch = "quorlane/42-fix";
  pr.PRURL = "https://github.com/acme/app/pull/5";
  pr.WorkedIn = "/w";
  pr.CreatedAt = "2025-03-01T14:05:09Z";
  pr.LinesAdded = 10;
  pr.LinesRemoved = 2;
  pr.PRState = "OPEN";
  pr.PRIsDraft = true;
  return pr;
}

// The cost is a whole number on purpose: 1.0 has to go out as 1, without a fraction. ResultText
// stays empty, which makes its key disappear from the object.
Run sampleRun() {
  domain::Run r;
  r.ID = 9;
  r.TaskID = 42;
  r.Status = "succeeded";
  r.Attempt = 1;
  r.CostUSD = 1.0;
  r.NumTurns = 3;
  r.StartedAt = "2025-03-01T14:05:09Z";
  return r;
}

// The record is built by a function rather than stored as a finished value, so each case can fill
// its record with statements and still sit in one initializer list beside its expected text.
struct JsonCase {
  const char* name;
  std::function<base::json::Value()> build;
  const char* want;
};

// Compares the whole encoded text, not parsed values, so a key out of order, an extra empty key or
// a different number format fails the case.
void expectJson(const std::vector<JsonCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.build()), c.want) << c.name;
  }
}

// Lists of none, one and three tasks cover the brackets alone, a single element and the commas
// between elements. The tree form is the reference that the streamed text has to equal byte for
// byte.
TEST(WireForm, WrittenTasksAreTheEncodedOnes) {
  Task full = plainTask();
  full.DisplayID = DisplayID(full.ID);
  full.SortOrder = -0.125;
  full.AttemptResetRunID = 8;
  full.Summary = "line\nbreak \u2028 é";
  full.LatestRunStatus = "succeeded";
  full.LatestRunPRURL = "https://github.com/acme/app/pull/5";
  full.HasSession = true;
  TaskPR second = samplePR();
  second.PRIsDraft = false;
  second.PRProbeFailures = 3;
  second.PRCheckedAt = "2025-03-02T00:00:00Z";
  full.PRs = {samplePR(), second};
  Task huge = plainTask();
  // Beyond the int64 range, which ends near 9.2e18, so this number cannot be written by converting
  // it to an integer first, as a whole sort order such as 3 could be.
  huge.SortOrder = 1e21;
  // Three control bytes followed by two bytes that can never occur in UTF-8. Both forms must treat
  // them alike, whatever replacement the encoder chooses.
  huge.Title = std::string(3, '\x01') + "\xff\xfe invalid";
  const std::vector<Task> lists[] = {{}, {plainTask()}, {plainTask(), full, huge}};
  for (const auto& tasks : lists) {
    // Made an array explicitly, so that the empty task list is compared as an array as well.
    base::json::Value want = base::json::Value::array();
    for (const Task& t : tasks) want.push_back(ToJson(t));
    std::string got;
    base::json::Writer w(got);
    w.BeginArray();
    for (const Task& t : tasks) WriteJson(w, t);
    w.EndArray();
    // The text is read while the writer is still alive, so this relies on everything having
    // reached the string by the time EndArray returns.
    EXPECT_EQ(got, Encode(want));
  }
}

// Leaves the seven-day reset empty, the Opus figure unset and the scoped limits empty, so cases
// can add them one at a time. RawJSON holds JSON as plain text: on the wire it becomes a quoted
// string with its own quotes escaped, not a nested object.
UsageSnapshot sampleSnapshot() {
  UsageSnapshot s;
  s.CapturedAt = "2025-03-01T14:05:09Z";
  s.FiveHourUtil = 42.5;
  s.FiveHourResetsAt = "2025-03-01T18:00:00Z";
  s.SevenDayUtil = 10;
  s.RawJSON = R"({"a":1})";
  return s;
}

// Texts that the wire rules rewrite: escapes, the three HTML characters,
// control bytes, line separators and invalid UTF-8.
const std::string kAwkward =
    "q\"b\\s/ <a href='x'>&amp;</a>\t\n\r\x01\x1f\x7f \u2028\u2029 é 😀 \xff\xfe\xc3";

// Both forms of a record, two of it in a list as the answers carry them:
// the tree through the wire encoder, and the streaming writer.
template <class R>
void expectFormsAgree(const char* name, const R& v) {
  // The same record goes in twice so that the separator between elements is compared too, along
  // with any state the writer carries over from the first object to the second.
  base::json::Value tree = base::json::Value::array();
  tree.push_back(ToJson(v));
  tree.push_back(ToJson(v));
  std::string stream;
  base::json::Writer w(stream);
  w.BeginArray();
  WriteJson(w, v);
  WriteJson(w, v);
  w.EndArray();
  EXPECT_EQ(stream, Encode(tree)) << name;
}

// A record made from r by one change.
template <class R, class F>
R changed(R r, F change) {
  // Works on its own by-value copy and ignores what the change returns, so the change must take
  // the record by reference to have an effect.
  change(r);
  return r;
}

// Runs records with extreme values through both forms and compares the results. A new member of
// these records needs adding to both ToJson and WriteJson; setting it in a case here is what
// reveals that one of them was forgotten, provided its value is not one that gets left out.
TEST(WireForm, TreeAndStreamAgreeOnEveryMember) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  TaskPR bigPR = samplePR();
  // A double cannot hold this value exactly: 9223372036854775807 would round to
  // 9223372036854775808. An integer that passes through a double in just one of the forms
  // therefore shows up as a difference.
  bigPR.ID = kMax;
  bigPR.TaskID = kMax - 1;
  // The smallest int64 has no positive counterpart in the same type, so code that writes the sign
  // and then negates the number would overflow on it.
  bigPR.RunID = kMin;
  bigPR.LinesAdded = kMax;
  bigPR.LinesRemoved = kMin;
  // 2^53, or 9007199254740992, is the end of the range in which a double holds every whole number
  // exactly.
  bigPR.PRProbeFailures = 1LL << 53;
  TaskPR awkwardPR = samplePR();
  // Every text of the record except PRCheckedAt gets the awkward string, so a member written
  // without escaping in one form alone is caught whichever it is.
  awkwardPR.Repo = kAwkward;
  awkwardPR.Branch = kAwkward;
  awkwardPR.PRURL = kAwkward;
  awkwardPR.WorkedIn = kAwkward;
  awkwardPR.CreatedAt = kAwkward;
  awkwardPR.PRState = kAwkward;
  awkwardPR.PRCheckedAt = "2025-03-02T00:00:00Z";
  awkwardPR.PRIsDraft = false;
  awkwardPR.PRProbeFailures = -1;
  const std::pair<const char*, TaskPR> prs[] = {
      {"pull request with every member zero or empty", TaskPR{}},
      {"pull request as first recorded, never probed", samplePR()},
      {"pull request with the largest and smallest numbers", bigPR},
      {"pull request whose texts need escapes", awkwardPR},
  };
  for (const auto& [name, pr] : prs) expectFormsAgree(name, pr);

  // Starts from a fresh plainTask for each row, so a change made in one row never reaches another.
  auto task = [](auto change) { return changed(plainTask(), change); };
  const std::pair<const char*, Task> tasks[] = {
      {"task with every member zero or empty", Task{}},
      {"plain task: no display id, newest run or pull requests", plainTask()},
      {"summary alone", task([](Task& t) { t.Summary = "did it"; })},
      {"newest run's status alone", task([](Task& t) { t.LatestRunStatus = "errored"; })},
      {"newest run's pull request alone",
       task([](Task& t) { t.LatestRunPRURL = "https://github.com/acme/app/pull/5"; })},
      {"session without a run's fields", task([](Task& t) { t.HasSession = true; })},
      {"one pull request with every member empty", task([](Task& t) { t.PRs = {TaskPR{}}; })},
      {"every member set, three pull requests", task([&](Task& t) {
         t.DisplayID = DisplayID(t.ID);
         t.RepoPath = "/home/me/src/app";
         t.Model = "claude-opus-5";
         t.AttemptResetRunID = 8;
         t.Summary = "line\nbreak";
         t.LatestRunStatus = "succeeded";
         t.LatestRunPRURL = "https://github.com/acme/app/pull/5";
         t.HasSession = true;
         // Places the extreme and awkward pull requests inside a task, which checks the nested
         // list and its commas as well as the records themselves.
         t.PRs = {samplePR(), bigPR, awkwardPR};
       })},
      {"largest and smallest numbers", task([&](Task& t) {
         t.ID = kMax;
         t.AttemptResetRunID = kMin;
         // The largest finite double; its text needs an exponent or hundreds of digits, which
         // tests the number buffer as well as the format.
         t.SortOrder = 1.7976931348623157e308;
       })},
      {"sort order negative and fractional", task([](Task& t) { t.SortOrder = -0.1; })},
      {"sort order negative zero", task([](Task& t) { t.SortOrder = -0.0; })},
      {"sort order too large for an integer", task([](Task& t) { t.SortOrder = 1e21; })},
      {"sort order the smallest subnormal", task([](Task& t) { t.SortOrder = 5e-324; })},
      {"sort order a whole number past 2^53",
       task([](Task& t) { t.SortOrder = 9007199254740993.0; })},
      {"every text needs escapes", task([](Task& t) {
         t.DisplayID = t.Title = t.Prompt = t.RepoPath = t.Size = t.Model = t.Status = t.CreatedAt =
             t.UpdatedAt = t.Summary = t.LatestRunStatus = t.LatestRunPRURL = kAwkward;
       })},
      {"title and prompt of 64 KiB", task([](Task& t) {
         t.Title = std::string(1 << 16, 't');
         t.Prompt = std::string(1 << 16, '<');
       })},
  };
  for (const auto& [name, t] : tasks) {
    expectFormsAgree(name, t);
    // The moving form gives the same object as the copying one.
    Task moved = t;
    // The moving form may empty its argument, so it is given a separate copy. That leaves t whole
    // for the other side, whichever of the two arguments is evaluated first.
    EXPECT_EQ(Encode(ToJson(std::move(moved))), Encode(ToJson(t))) << name << " (moved)";
  }

  auto snapshot = [](auto change) { return changed(sampleSnapshot(), change); };
  const std::pair<const char*, UsageSnapshot> snapshots[] = {
      {"reading with every member zero or empty", UsageSnapshot{}},
      {"reading without the largest family's figure", sampleSnapshot()},
      {"largest family's figure 0", snapshot([](UsageSnapshot& s) { s.SevenDayOpusUtil = 0.0; })},
      {"largest family's figure set and both resets", snapshot([](UsageSnapshot& s) {
         s.SevenDayOpusUtil = 99.99;
         s.SevenDayResetsAt = "2025-03-08T00:00:00Z";
       })},
      {"one scoped weekly limit with nothing in it",
       snapshot([](UsageSnapshot& s) { s.ScopedWeekly = {ScopedWeekly{}}; })},
      {"scoped weekly limits with the figure beside them", snapshot([](UsageSnapshot& s) {
         s.SevenDayOpusUtil = 33.3;
         // The last entry joins an awkward model name to a negative zero, so text and number
         // handling inside the nested list are compared too.
         s.ScopedWeekly = {{"Opus", 12}, {"Sonnet", 7.5}, {kAwkward, -0.0}};
       })},
      {"figures large, negative and fractional", snapshot([](UsageSnapshot& s) {
         // 1e300 and -1.5e-7 lie far apart in size and differ in sign, so both forms must choose
         // the same notation for very large and very small figures.
         s.FiveHourUtil = 1e300;
         s.SevenDayUtil = -1.5e-7;
         s.SevenDayOpusUtil = 1e21;
       })},
      {"every text needs escapes", snapshot([](UsageSnapshot& s) {
         s.CapturedAt = s.FiveHourResetsAt = s.SevenDayResetsAt = s.RawJSON = kAwkward;
         s.ScopedWeekly = {{kAwkward, 1}};
       })},
      {"the usage endpoint's answer as raw_json", snapshot([](UsageSnapshot& s) {
         s.RawJSON =
             R"({"five_hour":{"utilization":42.5,"resets_at":"2025-03-01T18:00:00.5+00:00"},)"
             R"("seven_day_opus":null,"note":"<b>\u2028</b>"})";
       })},
  };
  for (const auto& [name, s] : snapshots) expectFormsAgree(name, s);
}

// The plain task shows which empty members stay: display_id, repo_path, model,
// attempt_reset_run_id and has_session are written even when empty, 0 or false. Summary, the
// newest-run keys and prs are left out instead.
TEST(WireForm, TaskAndPullRequests) {
  expectJson({
      {"plain task as QueuedTasksByOrder reads it: no display id, no newest-run keys",
       [] { return ToJson(plainTask()); },
       R"({"id":42,"display_id":"","title":"Fix \u003clogin\u003e \u0026 logout","prompt":"p",)"
       R"("repo_path":"","size":"medium","model":"","sort_order":3,"status":"queued",)"
       R"("created_at":"2025-03-01T14:05:09Z","updated_at":"2025-03-01T14:05:09Z",)"
       R"("attempt_reset_run_id":0,"has_session":false})"},
      {"full task with summary, newest run and pull requests",
       [] {
         Task t = plainTask();
         t.DisplayID = DisplayID(t.ID);
         // A fraction here, against the whole 3 of the plain task, fixes both number formats for
         // sort_order.
         t.SortOrder = 2.5;
         t.AttemptResetRunID = 8;
         t.Summary = "did it";
         t.LatestRunStatus = "succeeded";
         t.LatestRunPRURL = "https://github.com/acme/app/pull/5";
         t.HasSession = true;
         t.PRs = {samplePR()};
         return ToJson(t);
       },
       R"({"id":42,"display_id":"QL42","title":"Fix \u003clogin\u003e \u0026 logout","prompt":"p",)"
       R"("repo_path":"","size":"medium","model":"","sort_order":2.5,"status":"queued",)"
       R"("created_at":"2025-03-01T14:05:09Z","updated_at":"2025-03-01T14:05:09Z",)"
       R"("attempt_reset_run_id":8,"summary":"did it","latest_run_status":"succeeded",)"
       R"("latest_run_pr_url":"https://github.com/acme/app/pull/5","has_session":true,)"
       R"("prs":[{"id":1,"task_id":42,"run_id":9,"repo":"acme/app","branch":"quorlane/42-fix",)"
       R"("pr_url":"https://github.com/acme/app/pull/5","worked_in":"/w",)"
       R"("created_at":"2025-03-01T14:05:09Z","lines_added":10,"lines_removed":2,)"
       R"("pr_state":"OPEN","pr_is_draft":true,"pr_checked_at":"","pr_probe_failures":0}]})"},
  });
}

// Only result_text disappears when empty; the other texts, error and pr_url among them, go out as
// "". RateLimitType has no key in either expected text.
TEST(WireForm, Runs) {
  expectJson({
      {"run without result text has no result_text key; whole cost has no fraction",
       [] { return ToJson(sampleRun()); },
       R"({"id":9,"task_id":42,"session_id":"","worktree_path":"","branch":"","repo_path":"",)"
       R"("pid":0,"status":"succeeded","attempt":1,"cost_usd":1,"num_turns":3,"pr_url":"",)"
       R"("error":"","window_id":"","rate_limit_reset_at":"","started_at":"2025-03-01T14:05:09Z",)"
       R"("ended_at":"","agent_repo":"","agent_worked_in":"","model":"","lines_added":0,)"
       R"("lines_removed":0})"},
      {"run with result text keeps it between agent_worked_in and model",
       [] {
         domain::Run r = sampleRun();
         // One eighth is exact in binary, so the expected decimal text does not hang on rounding.
         r.CostUSD = 0.125;
         r.ResultText = "done\n<ok>";
         r.Model = "claude-opus-5";
         r.LinesAdded = 5;
         return ToJson(r);
       },
       R"({"id":9,"task_id":42,"session_id":"","worktree_path":"","branch":"","repo_path":"",)"
       R"("pid":0,"status":"succeeded","attempt":1,"cost_usd":0.125,"num_turns":3,"pr_url":"",)"
       R"("error":"","window_id":"","rate_limit_reset_at":"","started_at":"2025-03-01T14:05:09Z",)"
       R"("ended_at":"","agent_repo":"","agent_worked_in":"","result_text":"done\n\u003cok\u003e",)"
       R"("model":"claude-opus-5","lines_added":5,"lines_removed":0})"},
  });
}

// Zero ids are not treated alike: a request keeps run_id 0 but drops response_comment_id 0, and a
// capture drops request_id 0. A capture also drops empty video_path, transcript, notes and
// keyframes, yet keeps duration_sec at 0.
TEST(WireForm, TaskChildren) {
  expectJson({
      {"comment consumed outside any run",
       [] {
         // Filled by position, so the values follow the declaration order in the header. Swapping
         // two members of the same type there would still compile and shift the values silently;
         // the exact text is what would notice.
         Comment c{3, 42, "user", "yes & no", "2025-03-01T14:05:09Z", -1};
         return ToJson(c);
       },
       R"({"id":3,"task_id":42,"author":"user","body":"yes \u0026 no",)"
       R"("created_at":"2025-03-01T14:05:09Z","consumed_by_run":-1})"},
      {"attachment",
       [] {
         Attachment a{4, 42, "image.png", "image/png", 2048, "2025-03-01T14:05:09Z"};
         return ToJson(a);
       },
       R"({"id":4,"task_id":42,"filename":"image.png","content_type":"image/png",)"
       R"("size_bytes":2048,"created_at":"2025-03-01T14:05:09Z"})"},
      {"request without a response comment",
       [] {
         HumanRequest h;
         h.ID = 5;
         h.TaskID = 42;
         h.Kind = "question";
         h.Title = "Which?";
         h.Status = "pending";
         h.CreatedAt = "2025-03-01T14:05:09Z";
         return ToJson(h);
       },
       R"({"id":5,"task_id":42,"run_id":0,"kind":"question","title":"Which?","body":"",)"
       R"("status":"pending","live":false,"created_at":"2025-03-01T14:05:09Z","answered_at":""})"},
      {"answered live request carries its response comment",
       [] {
         HumanRequest h;
         h.ID = 5;
         h.TaskID = 42;
         h.RunID = 9;
         h.Kind = "demo";
         h.Status = "answered";
         h.Live = true;
         h.AnsweredAt = "2025-03-01T15:00:00Z";
         // Any id other than 0 brings the response_comment_id key into the object, as its last
         // member.
         h.ResponseCommentID = 3;
         return ToJson(h);
       },
       R"({"id":5,"task_id":42,"run_id":9,"kind":"demo","title":"","body":"","status":"answered",)"
       R"("live":true,"created_at":"","answered_at":"2025-03-01T15:00:00Z","response_comment_id":3})"},
      {"capture without request, files or notes",
       [] {
         Capture c;
         c.ID = 6;
         c.TaskID = 42;
         c.Initiator = "human";
         c.TargetDesc = "window";
         c.Mode = "screenshot";
         c.Status = "processing";
         c.CreatedAt = "2025-03-01T14:05:09Z";
         return ToJson(c);
       },
       R"({"id":6,"task_id":42,"initiator":"human","target_desc":"window","mode":"screenshot",)"
       R"("status":"processing","duration_sec":0,"created_at":"2025-03-01T14:05:09Z"})"},
      {"capture with everything",
       [] {
         Capture c;
         c.ID = 6;
         c.TaskID = 42;
         c.RequestID = 5;
         c.Initiator = "agent";
         c.TargetDesc = "app";
         c.Mode = "video";
         c.Status = "ready";
         c.VideoPath = "/d/v.mp4";
         c.Transcript = "hello";
         c.Notes = "n";
         c.DurationSec = 12.5;
         c.CreatedAt = "2025-03-01T14:05:09Z";
         c.Keyframes = {"/d/k1.png", "/d/k2.png"};
         return ToJson(c);
       },
       R"({"id":6,"task_id":42,"request_id":5,"initiator":"agent","target_desc":"app",)"
       R"("mode":"video","status":"ready","video_path":"/d/v.mp4","transcript":"hello",)"
       R"("notes":"n","duration_sec":12.5,"created_at":"2025-03-01T14:05:09Z",)"
       R"("keyframes":["/d/k1.png","/d/k2.png"]})"},
  });
}

TEST(WireForm, UsageAndTotals) {
  expectJson({
      {"snapshot without a figure for the largest model family",
       [] { return ToJson(sampleSnapshot()); },
       R"({"captured_at":"2025-03-01T14:05:09Z","five_hour_util":42.5,)"
       R"("five_hour_resets_at":"2025-03-01T18:00:00Z","seven_day_util":10,)"
       R"("seven_day_resets_at":"","raw_json":"{\"a\":1}"})"},
      {"snapshot whose largest-family figure is 0 still carries it",
       [] {
         UsageSnapshot s = sampleSnapshot();
         // The optional holds a value here, and that value is 0. The key must depend on whether a
         // figure is present, not on whether it differs from zero, or a real reading of 0 would
         // look like a missing one.
         s.SevenDayOpusUtil = 0.0;
         return ToJson(s);
       },
       R"({"captured_at":"2025-03-01T14:05:09Z","five_hour_util":42.5,)"
       R"("five_hour_resets_at":"2025-03-01T18:00:00Z","seven_day_util":10,)"
       R"("seven_day_resets_at":"","seven_day_opus_util":0,"raw_json":"{\"a\":1}"})"},
      {"snapshot with scoped weekly limits",
       [] {
         UsageSnapshot s = sampleSnapshot();
         s.SevenDayOpusUtil = 33.3;
         s.ScopedWeekly = {{"Opus", 12}, {"Sonnet", 7.5}};
         return ToJson(s);
       },
       R"({"captured_at":"2025-03-01T14:05:09Z","five_hour_util":42.5,)"
       R"("five_hour_resets_at":"2025-03-01T18:00:00Z","seven_day_util":10,)"
       R"("seven_day_resets_at":"","seven_day_opus_util":33.3,)"
       R"("scoped_weekly":[{"model":"Opus","percent":12},{"model":"Sonnet","percent":7.5}],)"
       R"("raw_json":"{\"a\":1}"})"},
      {"window aggregate",
       [] {
         return ToJson(WindowAggregate{3, 4.25});
       },
       R"({"count":3,"cost_sum":4.25})"},
      {"task stats",
       [] {
         return ToJson(TaskStats{42, 2, 3.0, 10, 4, 600, ""});
       },
       R"({"task_id":42,"runs":2,"cost_usd":3,"lines_added":10,"lines_removed":4,)"
       R"("duration_sec":600,"model":""})"},
  });
}

// MaxQuorlanes goes out under the key max_burn_rates, so the member name is no guide to the wire
// name. A board without entries is null, whereas a today entry that is not set has no key at all.
TEST(WireForm, Leaderboard) {
  expectJson({
      {"no entries: every board null, today entries absent",
       [] { return ToJson(LeaderboardData{}); },
       R"({"fastest_burns":null,"highest_daily_spend":null,"max_burn_rates":null,)"
       R"("most_tasks_daily":null})"},
      {"boards and today entries; is_today left out when false",
       [] {
         LeaderboardData d;
         // Two hours from 10:00 to 12:00 make the 7200 seconds. The same entry serves the board
         // and today's slot, which shows that both places write it identically.
         FastestBurnEntry fb{1,   "2025-03-01T10:00:00Z", "2025-03-01T12:00:00Z", 7200, 5, 96.5,
                             true};
         d.FastestBurns = {fb};
         d.TodayFastestBurn = fb;
         d.HighestDailySpend = {{1, "2025-02-28", 12.5, false}};
         // Rank 2 with a spend of 0: the zero is still written, and only is_today is dropped when
         // false. TodayMaxQuorlane stays unset in this case, so its key is absent while the other
         // three appear.
         d.TodayDailySpend = HighestDailyEntry{2, "2025-03-01", 0, true};
         d.MaxQuorlanes = {{1, "2025-02-28", 7, 3.0, 1.5, false}};
         d.MostTasksDaily = {{1, "2025-02-28", 4, false}};
         d.TodayMostTasks = MostTasksDailyEntry{2, "2025-03-01", 0, true};
         return ToJson(d);
       },
       R"({"fastest_burns":[{"rank":1,"started_at":"2025-03-01T10:00:00Z",)"
       R"("reached_at":"2025-03-01T12:00:00Z","duration_s":7200,"start_util":5,"peak_util":96.5,)"
       R"("is_today":true}],"highest_daily_spend":[{"rank":1,"date":"2025-02-28","peak_spend":12.5}],)"
       R"("max_burn_rates":[{"rank":1,"date":"2025-02-28","task_id":7,"cost_usd":3,"rate_per_h":1.5}],)"
       R"("most_tasks_daily":[{"rank":1,"date":"2025-02-28","count":4}],)"
       R"("today_fastest_burn":{"rank":1,"started_at":"2025-03-01T10:00:00Z",)"
       R"("reached_at":"2025-03-01T12:00:00Z","duration_s":7200,"start_util":5,"peak_util":96.5,)"
       R"("is_today":true},"today_daily_spend":{"rank":2,"date":"2025-03-01","peak_spend":0,)"
       R"("is_today":true},"today_most_tasks":{"rank":2,"date":"2025-03-01","count":0,"is_today":true}})"},
  });
}

TEST(WireForm, StreaksAchievementsCostEfficiency) {
  expectJson({
      {"streak without runs leaves out the three days", [] { return ToJson(StreakData{}); },
       R"({"current_streak":0,"longest_streak":0,"active_days":0,"total_runs":0,)"
       R"("total_tasks":0,"total_cost_usd":0,"lines_added":0,"lines_removed":0})"},
      {"streak with runs",
       [] {
         // The dates agree with the counts: 27 February to 1 March 2026 spans three days, the
         // longest streak given. When those three day texts are empty, as in the case before,
         // their keys are left out but the zero counts stay.
         return ToJson(
             StreakData{1, 3, "2026-02-27", "2026-03-01", 4, "2026-02-27", 6, 2, 9.5, 100, 20});
       },
       R"({"current_streak":1,"longest_streak":3,"longest_start":"2026-02-27",)"
       R"("longest_end":"2026-03-01","active_days":4,"first_day":"2026-02-27","total_runs":6,)"
       R"("total_tasks":2,"total_cost_usd":9.5,"lines_added":100,"lines_removed":20})"},
      {"locked achievement with progress 0 has no progress key",
       [] {
         // Progress 0 and an empty UnlockedAt lose their keys, while unlocked is written even when
         // false. A reader must take a missing progress as 0.
         return ToJson(Achievement{"hat_trick", "Hat Trick",
                                   "Complete 3 or more tasks in a single day", "star", false, "", 0,
                                   "0 / 3 tasks in a day"});
       },
       R"({"id":"hat_trick","name":"Hat Trick","description":"Complete 3 or more tasks in a single day",)"
       R"("icon":"star","unlocked":false,"progress_text":"0 / 3 tasks in a day"})"},
      {"achievements list with one unlocked and one in progress",
       [] {
         AchievementsData d;
         // The unlocked entry has neither progress nor progress text, so both keys vanish; the
         // other shows 25 of 100 runs as the fraction 0.25, not as a percentage.
         d.Achievements = {
             {"first_blood", "First Blood", "Complete your first task", "drop", true,
              "2026-03-01T10:00:00Z", 0, ""},
             {"centurion", "Centurion", "Complete 100 runs", "trophy", false, "", 0.25,
              "25 / 100 runs"},
         };
         d.Unlocked = 1;
         // Deliberately larger than the two entries listed: the total is written as stored and not
         // counted from the list, so whoever fills the record must set it.
         d.Total = 14;
         return ToJson(d);
       },
       R"({"achievements":[{"id":"first_blood","name":"First Blood",)"
       R"("description":"Complete your first task","icon":"drop","unlocked":true,)"
       R"("unlocked_at":"2026-03-01T10:00:00Z"},{"id":"centurion","name":"Centurion",)"
       R"("description":"Complete 100 runs","icon":"trophy","unlocked":false,"progress":0.25,)"
       R"("progress_text":"25 / 100 runs"}],"unlocked":1,"total":14})"},
      {"cost efficiency without data writes empty lists",
       [] {
         // Unlike the leaderboard's boards, these three lists are written as [] when empty, never
         // as null.
         return ToJson(CostEfficiency{30, {}, {}, {}});
       },
       R"({"days":30,"models":[],"points":[],"totals":[]})"},
      {"cost efficiency with a point and its total",
       [] {
         CostEfficiencyPoint p{"2026-03-01", "unknown", 1, 1, 0, 3, 2, 5, 0, 0};
         CostEfficiencyPoint t = p;
         // A total spans several days and so carries no date, but its key stays with an empty
         // text, giving points and totals the same shape.
         t.Date = "";
         return ToJson(CostEfficiency{7, {"unknown"}, {p}, {t}});
       },
       R"({"days":7,"models":["unknown"],"points":[{"date":"2026-03-01","model":"unknown",)"
       R"("runs":1,"tasks":1,"cost_usd":0,"lines_added":3,"lines_removed":2,"lines_changed":5,)"
       R"("cost_per_task":0,"cost_per_line":0}],"totals":[{"date":"","model":"unknown","runs":1,)"
       R"("tasks":1,"cost_usd":0,"lines_added":3,"lines_removed":2,"lines_changed":5,)"
       R"("cost_per_task":0,"cost_per_line":0}]})"},
  });
}

}  // namespace
}  // namespace quorlane::domain
