// The request-side pieces of the server without a socket: routing, path ids,
// body decoding, the error mapping, the Host check and the origin guard.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "server/internal.hpp"
#include "service/service.hpp"

namespace quorlane::server::internal {
namespace {

// ---------------------------------------------------------------------------
// Router

// A slice of the real table, in its order.
Router taskRouter() {
  // No GET is registered for "/api/tasks/{id}", and the tests below build on that: with the
  // fallback, reading one task goes to the front end, and without it such a GET finds nothing but
  // the other methods.
  Router r;
  r.Add("GET", "/api/tasks");
  r.Add("POST", "/api/tasks");
  r.Add("GET", "/api/tasks/stats");
  r.Add("POST", "/api/tasks/reorder");
  r.Add("PUT", "/api/tasks/{id}");
  r.Add("DELETE", "/api/tasks/{id}");
  r.Add("POST", "/api/tasks/{id}/pause");
  r.Add("GET", "/api/tasks/{id}/comments");
  r.Add("POST", "/api/tasks/{id}/comments");
  r.Add("GET", "/api/runs/{id}/log");
  r.Add("GET", "/health");
  r.Add("GET", "/mcp");
  r.Add("POST", "/mcp");
  r.Add("GET", "/api/requests/{id}");
  r.Add("GET", "/api/requests/{id}/await");
  return r;
}

// "PUT /api/tasks/{id}" for a found route, "front end" or "none".
std::string describe(const Router& r, const Match& m) {
  // Tested before the sign, so that the answer "front end" does not depend on whether the constant
  // is negative.
  if (m.route == kFallbackRoute) return "front end";
  if (m.route < 0) return "none";
  // at() throws on an index outside the table, which fails the test instead of reading past the
  // end.
  const auto& route = r.Routes().at(static_cast<size_t>(m.route));
  std::string out = route.method + " ";
  // Each segment gets its slash back, so the text equals the pattern given to Add and rows can
  // name a route by it.
  for (const auto& s : route.segments) out += "/" + s;
  return out;
}

// One request and what Find should make of it. The three table tests of the router share it; the
// one on specific patterns leaves allow unread.
struct RouteCase {
  std::string method;
  std::string path;
  std::string want;   // describe() of the match
  std::string id;     // the {id} segment
  std::string allow;  // joinAllow of the 405 list
};

TEST(RouterTest, FindsTheRouteOrTheMethodsOfThePath) {
  // Built once and const: Find changes nothing in the table, so the rows cannot influence each
  // other.
  const Router r = taskRouter();
  // The expected allow lists are sorted, as Find collects them in a set. For PATCH on
  // "/api/tasks/5" the table adds PUT and DELETE and the fallback adds GET and HEAD, which gives
  // "DELETE, GET, HEAD, PUT".
  const RouteCase cases[] = {
      {"GET", "/api/tasks", "GET /api/tasks", "", ""},
      {"POST", "/api/tasks", "POST /api/tasks", "", ""},
      // The literal wins for its own method; other methods see {id} = "stats".
      {"GET", "/api/tasks/stats", "GET /api/tasks/stats", "", ""},
      {"PUT", "/api/tasks/stats", "PUT /api/tasks/{id}", "stats", ""},
      {"DELETE", "/api/tasks/stats", "DELETE /api/tasks/{id}", "stats", ""},
      {"POST", "/api/tasks/reorder", "POST /api/tasks/reorder", "", ""},
      {"PUT", "/api/tasks/reorder", "PUT /api/tasks/{id}", "reorder", ""},
      {"PUT", "/api/tasks/5", "PUT /api/tasks/{id}", "5", ""},
      {"DELETE", "/api/tasks/abc", "DELETE /api/tasks/{id}", "abc", ""},
      {"POST", "/api/tasks/42/pause", "POST /api/tasks/{id}/pause", "42", ""},
      {"GET", "/api/tasks/42/comments", "GET /api/tasks/{id}/comments", "42", ""},
      {"POST", "/api/tasks/42/comments", "POST /api/tasks/{id}/comments", "42", ""},
      {"GET", "/api/runs/9/log", "GET /api/runs/{id}/log", "9", ""},
      {"GET", "/api/requests/3/await", "GET /api/requests/{id}/await", "3", ""},
      // GET routes answer HEAD.
      {"HEAD", "/api/tasks", "GET /api/tasks", "", ""},
      {"HEAD", "/health", "GET /health", "", ""},
      {"HEAD", "/api/tasks/7/comments", "GET /api/tasks/{id}/comments", "7", ""},
      {"POST", "/mcp", "POST /mcp", "", ""},
      // Known only under other methods: 405 with the fallback's GET and HEAD.
      {"PATCH", "/api/tasks/5", "none", "", "DELETE, GET, HEAD, PUT"},
      {"POST", "/api/tasks/5", "none", "", "DELETE, GET, HEAD, PUT"},
      {"POST", "/api/tasks/stats", "none", "", "DELETE, GET, HEAD, PUT"},
      {"DELETE", "/api/tasks", "none", "", "GET, HEAD, POST"},
      {"PUT", "/api/tasks/1/pause", "none", "", "GET, HEAD, POST"},
      {"POST", "/health", "none", "", "GET, HEAD"},
      {"DELETE", "/mcp", "none", "", "GET, HEAD, POST"},
      {"POST", "/api/unknown", "none", "", "GET, HEAD"},
      {"OPTIONS", "/index.html", "none", "", "GET, HEAD"},
      // Every other GET is the front end's, /api/ included; there is no
      // route that reads one task.
      {"GET", "/", "front end", "", ""},
      {"GET", "/api/unknown", "front end", "", ""},
      {"HEAD", "/api/unknown", "front end", "", ""},
      {"GET", "/api/tasks/5", "front end", "", ""},
      {"GET", "/api/tasks/reorder", "front end", "", ""},
      {"GET", "/board/settings", "front end", "", ""},
      // {id} is one non-empty segment; a trailing slash is another path.
      {"PUT", "/api/tasks/", "none", "", "GET, HEAD"},
      {"PUT", "/api/tasks/5/", "none", "", "GET, HEAD"},
      {"POST", "/api/tasks//pause", "none", "", "GET, HEAD"},
      {"PUT", "/api/tasks/5/6", "none", "", "GET, HEAD"},
      {"GET", "/api/tasks/", "front end", "", ""},
      {"GET", "/health/", "front end", "", ""},
      {"POST", "/api/tasks/", "none", "", "GET, HEAD"},
      {"GET", "/api//tasks", "front end", "", ""},
      // Methods are matched exactly.
      {"get", "/api/tasks", "none", "", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = r.Find(c.method, c.path, /*fallbackGet=*/true);
    // Compares the pattern's text rather than its index, so adding a route to the table does not
    // disturb the rows.
    EXPECT_EQ(describe(r, m), c.want);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(joinAllow(m.allow), c.allow);
    // -1 is the one outcome that may carry methods. A found route and the front end must both
    // leave the list empty, or a request that is answered would also claim to be refused.
    if (m.route != -1) {
      EXPECT_TRUE(m.allow.empty());
    }
  }
}

TEST(RouterTest, WithoutTheFallbackOnlyTheTableAnswers) {
  const Router r = taskRouter();
  // GET and HEAD now appear only where a GET route matches the path, as for "/health".
  // "/api/unknown" gets an empty list, which is how a path the table does not know differs from
  // one known under other methods.
  const RouteCase cases[] = {
      {"PATCH", "/api/tasks/5", "none", "", "DELETE, PUT"},
      {"GET", "/api/tasks/5", "none", "", "DELETE, PUT"},
      {"HEAD", "/api/tasks/reorder", "none", "", "DELETE, POST, PUT"},
      {"HEAD", "/api/tasks/1/pause", "none", "", "POST"},
      {"POST", "/health", "none", "", "GET, HEAD"},
      {"GET", "/api/unknown", "none", "", ""},
      {"GET", "/api/tasks/stats", "GET /api/tasks/stats", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = r.Find(c.method, c.path, /*fallbackGet=*/false);
    EXPECT_EQ(describe(r, m), c.want);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(joinAllow(m.allow), c.allow);
  }
}

// The literal segment wins at the first place two patterns differ, whatever
// the order they were added in.
TEST(RouterTest, TheMoreSpecificPatternWinsInEitherOrder) {
  // The pairs overlap on purpose: "/x/k/z" fits both "/x/{id}/z" and "/x/k/{id}". They differ
  // first at the second segment, where "k" is literal, so the second pattern wins although the
  // first one ends in a literal.
  const std::vector<std::pair<std::string, std::string>> patterns = {
      {"GET", "/a/{id}"},   {"GET", "/a/b"},      {"GET", "/x/{id}/z"},
      {"GET", "/x/k/{id}"}, {"GET", "/p/{id}/q"}, {"GET", "/p/{id}/{id}"},
  };
  // The expected id shows which pattern was used: "/x/k/z" gives "z", from the last segment, while
  // "/x/j/z" gives "j", from the middle. For "/p/1/q" the pattern with two wildcards loses at the
  // third segment, so the id is "1" and not "q".
  const RouteCase cases[] = {
      {"GET", "/a/b", "GET /a/b", "", ""},         {"GET", "/a/c", "GET /a/{id}", "c", ""},
      {"GET", "/x/k/z", "GET /x/k/{id}", "z", ""}, {"GET", "/x/j/z", "GET /x/{id}/z", "j", ""},
      {"GET", "/p/1/q", "GET /p/{id}/q", "1", ""},
  };
  // Find replaces its current best only by a more specific route, so a faulty comparison could
  // still pass in one order by luck. Running both orders rules that out.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    Router r;
    if (reversed) {
      // Walks the same list from its end, which leaves the set of patterns equal and changes just
      // their indexes; the checks below therefore go by pattern text.
      for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) r.Add(it->first, it->second);
    } else {
      for (const auto& [method, pattern] : patterns) r.Add(method, pattern);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto m = r.Find(c.method, c.path, true);
      EXPECT_EQ(describe(r, m), c.want);
      EXPECT_EQ(m.id, c.id);
    }
  }
}

TEST(RouterTest, AddKeepsRegistrationOrder) {
  Router r;
  // The index is what ties a route to whatever is kept beside the table, so it must count up from
  // 0 without gaps, and Find must return the same numbers.
  EXPECT_EQ(r.Add("GET", "/api/tasks"), 0);
  EXPECT_EQ(r.Add("POST", "/api/tasks"), 1);
  EXPECT_EQ(r.Add("PUT", "/api/tasks/{id}"), 2);
  EXPECT_EQ(r.Find("POST", "/api/tasks", true).route, 1);
  EXPECT_EQ(r.Find("PUT", "/api/tasks/3", true).route, 2);
}

TEST(RouterTest, JoinAllow) {
  // No separator may appear for an empty list or a single method; the three-method line checks
  // that it stands between entries alone.
  EXPECT_EQ(joinAllow({}), "");
  EXPECT_EQ(joinAllow({"GET"}), "GET");
  EXPECT_EQ(joinAllow({"DELETE", "GET", "HEAD"}), "DELETE, GET, HEAD");
}

// ---------------------------------------------------------------------------
// pathID

TEST(PathIDTest, BaseTenSigned64BitOnly) {
  // The last two rows are the ends of the int64_t range. "-0" and "007" show that a number needs
  // no canonical spelling, so different paths can name the same id.
  const std::pair<std::string, int64_t> good[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [in, want] : good) {
    SCOPED_TRACE(in);
    auto got = pathID(in);
    // Ends the test when the value is missing, since the next line reads it.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // 9223372036854775808 and -9223372036854775809 lie one step outside the range on either side.
  // "%20" stands for text that reaches this function still encoded: it is not decoded here, just
  // refused.
  const std::string bad[] = {
      "",
      "+",
      "-",
      "+-7",
      "-+7",
      " 7",
      "7 ",
      "7x",
      "0x10",
      "9223372036854775808",
      "1e3",
      "%20",
      "1.0",
      "++7",
      "--7",
      "x",
      "1,2",
      "-9223372036854775809",
      "18446744073709551616",
  };
  for (const auto& in : bad) {
    // The quotes make the empty string and the rows with blanks readable in a failure message.
    SCOPED_TRACE("\"" + in + "\"");
    EXPECT_FALSE(pathID(in).has_value());
  }
}

// ---------------------------------------------------------------------------
// Body

TEST(BodyTest, DecodesTheFirstValueWhenItIsAnObject) {
  // Only the first value counts: text after a complete object is ignored, even a second object
  // that breaks off. The first value itself must be complete and strict JSON, so a trailing comma,
  // unquoted keys or junk in front are refused.
  const std::pair<std::string, bool> cases[] = {
      {R"({"title":"a"})", true},
      {R"({"title":"a"} junk)", true},
      {R"({"title":"a"}{"title":)", true},
      {"  \n{}", true},
      {"null", true},
      {"", false},
      {"   \n\t", false},
      {"[]", false},
      {"[{\"title\":\"a\"}]", false},
      {"5", false},
      {R"("x")", false},
      {"true", false},
      {"{", false},
      {R"({"title":)", false},
      {R"({"title":"a")", false},
      {R"({"title":"a",})", false},
      {"{title:'a'}", false},
      {"junk {}", false},
  };
  for (const auto& [raw, ok] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(Body::Decode(raw).has_value(), ok);
  }
}

TEST(BodyTest, NullReadsAsAnEmptyObject) {
  auto b = Body::Decode("null");
  // Stops here if decoding failed, because the lines below use the optional's value.
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Object().is_object());
  EXPECT_TRUE(b->Object().empty());
  // Starts with a text of its own, so that the check after the read can tell "left alone" from
  // "set to empty".
  std::string title = "kept";
  EXPECT_TRUE(b->Text("title", title));
  EXPECT_EQ(title, "kept");
}

// A body deep enough to exhaust a recursive parser or destructor.
TEST(BodyTest, DeeplyNestedValueDoesNotCrash) {
  // At 100000 levels, one stack frame per level could use up a usual thread stack. The balanced
  // text must decode, and its value is destroyed again at the end of the statement; the one with
  // open brackets alone must come back as none.
  constexpr size_t kDepth = 100000;
  std::string raw = R"({"a":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  EXPECT_TRUE(Body::Decode(raw).has_value());
  EXPECT_FALSE(Body::Decode(std::string(kDepth, '[')).has_value());
}

TEST(BodyTest, UnknownKeysAreIgnoredAndNullLeavesTheField) {
  // Every key but "title" and "extra" is null, one for each kind of reader, and "extra" is a
  // nested value that no typed reader asks for.
  auto b = Body::Decode(
      R"({"title":"a","extra":{"deep":[1,2,{"x":null}]},"prompt":null,"position":null,)"
      R"("ids":null,"flag":null,"ratio":null})");
  ASSERT_TRUE(b);
  // The fields read from null keys start at values that differ from their type's default, so a
  // reader that wrote 0, false or an empty value would be noticed. title starts empty because it
  // is the one to be filled.
  std::string title, prompt = "old prompt";
  int64_t position = 7;
  std::vector<int64_t> ids = {1, 2};
  bool flag = true;
  double ratio = 0.5;
  EXPECT_TRUE(b->Text("title", title));
  EXPECT_TRUE(b->Text("prompt", prompt));
  EXPECT_TRUE(b->Int("position", position));
  EXPECT_TRUE(b->IntList("ids", ids));
  EXPECT_TRUE(b->Bool("flag", flag));
  EXPECT_TRUE(b->Number("ratio", ratio));
  EXPECT_EQ(title, "a");
  EXPECT_EQ(prompt, "old prompt");
  EXPECT_EQ(position, 7);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(flag);
  EXPECT_EQ(ratio, 0.5);

  // Absent keys leave fields too.
  std::string missing = "same";
  EXPECT_TRUE(b->Text("nope", missing));
  EXPECT_EQ(missing, "same");
  // Raw gives null both for a key that is missing and for one that holds null; a caller that needs
  // to tell them apart has to look at the object itself.
  EXPECT_TRUE(b->Raw("nope").is_null());
  EXPECT_TRUE(b->Raw("prompt").is_null());
  // Raw hands out the nested value as parsed, so it can be indexed further: element 1 of
  // [1,2,{...}] is 2.
  EXPECT_EQ(b->Raw("extra")["deep"][1], 2);
}

TEST(BodyTest, TextRefusesOtherTypes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"k":"x"})", "x"},
      {R"({"k":""})", ""},
      {R"({"k":"\u003c"})", "<"},
      {R"({"k":5})", std::nullopt},
      {R"({"k":true})", std::nullopt},
      {R"({"k":["x"]})", std::nullopt},
      {R"({"k":{"a":"x"}})", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto b = Body::Decode(raw);
    ASSERT_TRUE(b);
    std::string out;
    // A key that is present with another type has to be reported, unlike a missing one: numbers
    // and booleans are not converted to text.
    EXPECT_EQ(b->Text("k", out), want.has_value());
    if (want) {
      EXPECT_EQ(out, *want);
    }
  }
}

TEST(BodyTest, IntTakesOnlyIntegersThatFit) {
  // The large values sit at the edges of the types. 9223372036854775808 still fits the unsigned
  // form of the JSON library, and -9223372036854775809 fits neither integer form, so they are
  // refused in different ways. 1.0 and 1e2 are whole numbers but are written as floating point,
  // which is refused too.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {R"({"k":5})", 5},
      {R"({"k":-5})", -5},
      {R"({"k":0})", 0},
      {R"({"k":9223372036854775807})", INT64_MAX},
      {R"({"k":-9223372036854775808})", INT64_MIN},
      {R"({"k":9223372036854775808})", std::nullopt},
      {R"({"k":18446744073709551615})", std::nullopt},
      {R"({"k":-9223372036854775809})", std::nullopt},
      {R"({"k":1.5})", std::nullopt},
      {R"({"k":1.0})", std::nullopt},
      {R"({"k":1e2})", std::nullopt},
      {R"({"k":"5"})", std::nullopt},
      {R"({"k":true})", std::nullopt},
      {R"({"k":[5]})", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto b = Body::Decode(raw);
    ASSERT_TRUE(b);
    // No row expects 99, so a read that returned true without storing anything would fail the
    // comparison below.
    int64_t out = 99;
    EXPECT_EQ(b->Int("k", out), want.has_value());
    if (want) {
      EXPECT_EQ(out, *want);
    }
  }
}

TEST(BodyTest, IntListTakesIntegersAndNulls) {
  // A null element reads as 0, as in {1, 0, 3}, whereas a null in place of the whole list would
  // leave the field alone. One bad element refuses the entire list, and a nested list, an object
  // or a text of numbers is no list of integers.
  const std::pair<std::string, std::optional<std::vector<int64_t>>> cases[] = {
      {R"({"k":[3,1,2]})", std::vector<int64_t>{3, 1, 2}},
      {R"({"k":[]})", std::vector<int64_t>{}},
      {R"({"k":[1,null,3]})", std::vector<int64_t>{1, 0, 3}},
      {R"({"k":[1,"2"]})", std::nullopt},
      {R"({"k":[1,2.5]})", std::nullopt},
      {R"({"k":[9223372036854775808]})", std::nullopt},
      {R"({"k":[[1]]})", std::nullopt},
      {R"({"k":"1,2"})", std::nullopt},
      {R"({"k":5})", std::nullopt},
      {R"({"k":{"0":1}})", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto b = Body::Decode(raw);
    ASSERT_TRUE(b);
    // Starts with an element, so that the row with [] proves the old content is replaced and not
    // merely added to.
    std::vector<int64_t> out = {42};
    EXPECT_EQ(b->IntList("k", out), want.has_value());
    if (want) {
      EXPECT_EQ(out, *want);
    }
  }
}

TEST(BodyTest, BoolAndNumberRefuseOtherTypes) {
  // One object with a value of each kind, so the same key can be read with the right and the wrong
  // reader: "text" holds the word true and must still be no boolean.
  auto b = Body::Decode(R"({"yes":true,"no":false,"one":1,"text":"true","half":0.5,"n":3})");
  ASSERT_TRUE(b);
  bool flag = false;
  // The flag goes from false to true and back, so both reads must really store their value.
  EXPECT_TRUE(b->Bool("yes", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(b->Bool("no", flag));
  EXPECT_FALSE(flag);
  // A number is not taken for a boolean, not even 1; the last check of the test covers the
  // reverse.
  EXPECT_FALSE(b->Bool("one", flag));
  EXPECT_FALSE(b->Bool("text", flag));

  double x = 0;
  EXPECT_TRUE(b->Number("half", x));
  EXPECT_EQ(x, 0.5);
  // Unlike Int, which refuses 3.0, Number takes an integer and widens it to double.
  EXPECT_TRUE(b->Number("n", x));
  EXPECT_EQ(x, 3.0);
  EXPECT_FALSE(b->Number("text", x));
  EXPECT_FALSE(b->Number("yes", x));
}

// Absent or null: none (the stored value stays); "": an explicit empty text.
TEST(BodyTest, OptionalTextTellsAbsentFromEmpty) {
  // ok and want are separate because an empty result has two meanings: with ok true the key was
  // absent or null, with ok false it had the wrong type.
  struct Case {
    std::string raw;
    bool ok;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({})", true, std::nullopt},       {R"({"k":null})", true, std::nullopt},
      {R"({"k":""})", true, ""},           {R"({"k":"/repo"})", true, "/repo"},
      {R"({"k":5})", false, std::nullopt}, {R"({"k":false})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto b = Body::Decode(c.raw);
    ASSERT_TRUE(b);
    std::optional<std::string> out;
    EXPECT_EQ(b->OptionalText("k", out), c.ok);
    // Compared on refused rows as well, so a value of the wrong type must leave the optional
    // empty. An update can thus keep a stored text for {} and clear it for {"k":""}.
    EXPECT_EQ(out, c.want);
  }
}

// ---------------------------------------------------------------------------
// Answers

struct OtherDetail : base::ErrorDetail {};

TEST(ServiceErrorTest, MapsTheRefusalsAndAnswersOthers500) {
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string message;
  };
  // Built once, then used plain and wrapped, so that the rows for both can be held against each
  // other.
  const base::Error validation = service::Validation("title", "title is required");
  const base::Error notFound = service::NotFound("task", 42);
  const base::Error conflict = service::Conflict("task is running");
  // Has the kind Conflict but a detail of a type the mapping does not know. It must answer 500:
  // the detail's type decides, and the kind alone does not make a 409.
  base::Error withOtherDetail = base::MakeError("odd failure", base::ErrorKind::Conflict);
  withOtherDetail.detail = std::make_shared<OtherDetail>();
  // A wrapped refusal answers with its original text, without "create task" in front, while a
  // wrapped plain error keeps its context: "list tasks: disk I/O error". The rows with a kind and
  // no detail fall through to 500 in the same way as the plain one.
  const Case cases[] = {
      {"validation", validation, 400, "title is required"},
      {"not found", notFound, 404, "task not found"},
      {"request not found", service::NotFound("request", 1), 404, "request not found"},
      {"conflict", conflict, 409, "task is running"},
      // Wrapping changes the text, not the answer.
      {"wrapped validation", base::Wrap("create task", validation).error(), 400,
       "title is required"},
      {"wrapped not found", base::Wrap("update task", notFound).error(), 404, "task not found"},
      {"twice wrapped conflict", base::Wrap("outer", base::Wrap("inner", conflict).error()).error(),
       409, "task is running"},
      {"plain", base::MakeError("disk I/O error"), 500, "disk I/O error"},
      {"wrapped plain", base::Wrap("list tasks", base::MakeError("disk I/O error")).error(), 500,
       "list tasks: disk I/O error"},
      // The store's NotFound kind carries no service detail.
      {"store not found", base::MakeError("task not found", base::ErrorKind::NotFound), 500,
       "task not found"},
      {"validation kind only", base::MakeError("bad", base::ErrorKind::Validation), 500, "bad"},
      {"other detail", withOtherDetail, 500, "odd failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, message] = serviceErrorAnswer(c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
  }
}

TEST(ServiceErrorTest, WritesTheErrorBody) {
  httplib::Response res;
  // The error goes through wrapping, mapping and encoding in one step: the context "add comment"
  // must be missing from the body, and the angle brackets must arrive escaped.
  serviceError(res,
               base::Wrap("add comment", service::Validation("body", "body <b> is empty")).error());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"body \\u003cb\\u003e is empty\"}\n");
}

TEST(WriteJSONTest, StatusTypeAndEscapedBodyWithOneLineFeed) {
  {
    httplib::Response res;
    // Covers the three characters that are escaped although plain JSON allows them: "<", ">" and
    // "&".
    writeError(res, 404, "a<b>&c");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  }
  {
    httplib::Response res;
    // This overload takes a nlohmann::json, whose nested braces of key and value pairs build an
    // object. Its keys are sorted, and "list" before "n" fits that order as well.
    writeJSON(res, 201, nlohmann::json{{"list", nlohmann::json::array()}, {"n", 1}});
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"list\":[],\"n\":1}\n");
  }
  {
    // Records keep their key order.
    httplib::Response res;
    base::json::Value v = base::json::Value::object();
    // Set "status" first and "alpha" second on purpose: sorted output would swap them, so the
    // expected text fails if the order of insertion is lost.
    v["status"] = "ok";
    v["alpha"] = "<";
    writeJSON(res, 200, v);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"status\":\"ok\",\"alpha\":\"\\u003c\"}\n");
  }
}

// ---------------------------------------------------------------------------
// Host check

TEST(HostAllowedTest, LoopbackNamesWithThePortOrTheDevOrigin) {
  // Shares the name localhost with the server and differs in the port, so rows for port 5173 can
  // pass through the dev origin alone.
  const auto dev = parseOrigin("http://localhost:5173");
  ASSERT_TRUE(dev);
  // Has a name that is not loopback, so its rows can pass through the comparison with the dev
  // origin and nothing else.
  const auto devBox = parseOrigin("http://devbox.test:8080");
  ASSERT_TRUE(devBox);
  struct Case {
    std::string host;
    int port;
    std::optional<HostPort> dev;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:9112", 9112, std::nullopt, true},
      {"localhost:9112", 9112, std::nullopt, true},
      {"LOCALHOST:9112", 9112, std::nullopt, true},
      {"LocalHost:9112", 9112, std::nullopt, true},
      {"[::1]:9112", 9112, std::nullopt, true},
      {"localhost:9112", 9112, dev, true},
      // A missing port is 80.
      {"localhost", 9112, std::nullopt, false},
      {"localhost", 80, std::nullopt, true},
      {"127.0.0.1", 80, std::nullopt, true},
      {"127.0.0.1:9113", 9112, std::nullopt, false},
      {"localhost:80", 9112, std::nullopt, false},
      {"evil.com:9112", 9112, std::nullopt, false},
      {"localhost.evil.com:9112", 9112, std::nullopt, false},
      {"127.0.0.2:9112", 9112, std::nullopt, false},
      {"", 9112, std::nullopt, false},
      {":9112", 9112, std::nullopt, false},
      {"127.0.0.1:9112:1", 9112, std::nullopt, false},
      {"127.0.0.1:", 9112, std::nullopt, false},
      {"127.0.0.1:x9112", 9112, std::nullopt, false},
      {"::1:9112", 9112, std::nullopt, false},
      {"[::1:9112", 9112, std::nullopt, false},
      {"[::1]x:9112", 9112, std::nullopt, false},
      {"localhost :9112", 9112, std::nullopt, false},
      // The dev origin's own host and port, nothing near it.
      {"localhost:5173", 9112, dev, true},
      {"LOCALHOST:5173", 9112, dev, true},
      {"localhost:5173", 9112, std::nullopt, false},
      {"localhost:5174", 9112, dev, false},
      {"127.0.0.1:5173", 9112, dev, false},
      {"evil.com:5173", 9112, dev, false},
      {"devbox.test:8080", 9112, devBox, true},
      {"DevBox.Test:8080", 9112, devBox, true},
      {"devbox.test:9112", 9112, devBox, false},
      {"devbox.test", 9112, devBox, false},
  };
  for (const auto& c : cases) {
    // Names the dev origin in the trace too, because the same Host occurs with and without one and
    // expects different answers.
    SCOPED_TRACE("\"" + c.host + "\" port " + std::to_string(c.port) +
                 (c.dev ? " dev " + c.dev->host + ":" + std::to_string(c.dev->port) : ""));
    EXPECT_EQ(hostAllowed(c.host, c.port, c.dev), c.want);
  }
}

TEST(ParseOriginTest, HostAndPortOfHTTPOrigins) {
  struct Case {
    std::string origin;
    std::optional<std::pair<std::string, int>> want;
  };
  // The missing port depends on the scheme, 80 or 443, and the host comes out in lower case and
  // without the brackets of an IPv6 address. "null" is what browsers send for an opaque origin,
  // and it has no host to parse. 99999 has five digits and passes the length test, but is above
  // 65535.
  const Case cases[] = {
      {"http://localhost:3000", std::pair<std::string, int>{"localhost", 3000}},
      {"http://LocalHost:3000", std::pair<std::string, int>{"localhost", 3000}},
      {"http://example.test", std::pair<std::string, int>{"example.test", 80}},
      {"https://example.test", std::pair<std::string, int>{"example.test", 443}},
      {"https://example.test:8443", std::pair<std::string, int>{"example.test", 8443}},
      {"http://[::1]:5173", std::pair<std::string, int>{"::1", 5173}},
      {"http://127.0.0.1:9112", std::pair<std::string, int>{"127.0.0.1", 9112}},
      {"", std::nullopt},
      {"localhost:3000", std::nullopt},
      {"ftp://example.test", std::nullopt},
      {"quorlane://localhost", std::nullopt},
      {"null", std::nullopt},
      {"http://", std::nullopt},
      {"http://:3000", std::nullopt},
      {"http://localhost:", std::nullopt},
      {"http://localhost:99999", std::nullopt},
      {"http://localhost:3000/", std::nullopt},
      {"http://localhost:3000/app", std::nullopt},
      {"http://localhost:3000?x=1", std::nullopt},
      {"http://user@localhost:3000", std::nullopt},
      {"http://localhost:3000:1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.origin + "\"");
    auto got = parseOrigin(c.origin);
    // An ASSERT, since the lines below read both optionals: it guarantees that they are either
    // both filled or both empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

// ---------------------------------------------------------------------------
// Origin guard

constexpr std::string_view kDev = "http://localhost:5173";

TEST(AllowedOriginsTest, ShellLoopbackAndDevOrigin) {
  // The three entries without the port come from the fixed list, the two others are built from it.
  // The loopback address ::1 is not among them, although the Host check accepts it.
  const std::set<std::string> fixed = {
      "quorlane://localhost",  "http://quorlane.localhost", "https://quorlane.localhost",
      "http://127.0.0.1:9112", "http://localhost:9112",
  };
  // An empty dev origin must add nothing; an empty string in the set would make it larger than
  // expected.
  EXPECT_EQ(allowedOrigins(9112, ""), fixed);
  auto withDev = fixed;
  withDev.insert(std::string(kDev));
  EXPECT_EQ(allowedOrigins(9112, kDev), withDev);
}

TEST(GuardedTest, PathsTheGuardLooksAt) {
  // "/mcp" counts with and without anything below it, but for "/api/" the slash is part of the
  // prefix.
  for (const char* p :
       {"/api/", "/api/tasks", "/api/events", "/health", "/mcp", "/mcp/", "/mcp/x", "/mcp/x/y"}) {
    EXPECT_TRUE(guarded(p)) << p;
  }
  // Near misses: "/api" lacks the slash, "/health/" is not the exact path, "/mcpx" merely starts
  // alike, and "/API/tasks" shows that case matters. These skip the origin check altogether.
  for (const char* p : {"/", "/api", "/apix", "/healthz", "/health/", "/index.html", "/mcpx",
                        "/assets/app.js", "", "/API/tasks"}) {
    EXPECT_FALSE(guarded(p)) << p;
  }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers are compared as a list, so their order here must be the one in which checkOrigin
// adds them.
Headers corsFor(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"}};
}

TEST(CheckOriginTest, Verdicts) {
  // Includes the dev origin, so the rows for port 5173 can pass; the test after this one covers a
  // server without it.
  const auto allowed = allowedOrigins(9112, kDev);
  using K = GuardVerdict::Kind;
  // The Vary list names the header that decided. It stays empty when a request passes without an
  // Origin, even where Sec-Fetch-Site was looked at.
  const std::vector<std::string> origin = {"Origin"};
  const std::vector<std::string> site = {"Sec-Fetch-Site"};
  const std::vector<std::string> none;
  const std::string crossOrigin = "cross-origin request refused";
  const std::string crossSite = "cross-site request refused";
  struct Case {
    std::string method, path, origin, secFetchSite;
    K kind;
    int status;
    std::string error;
    Headers headers;
    std::vector<std::string> vary;
  };
  // Origins are compared as exact text, so a final slash or capitals are enough for a refusal.
  // When an allowed Origin comes with Sec-Fetch-Site "cross-site", the Origin wins and the second
  // header is not consulted. An OPTIONS request to an unguarded path is passed on rather than
  // answered as a preflight.
  const Case cases[] = {
      // An allowed origin gets the CORS headers; a refused one only Vary.
      {"GET", "/health", "http://localhost:9112", "", K::Pass, 0, "",
       corsFor("http://localhost:9112"), origin},
      {"GET", "/health", "http://localhost:3000", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"POST", "/api/tasks", "http://127.0.0.1:9112", "", K::Pass, 0, "",
       corsFor("http://127.0.0.1:9112"), origin},
      {"POST", "/api/tasks", "https://evil.example", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"GET", "/api/tasks", "null", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"GET", "/api/tasks", "http://[::1]:9112", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"GET", "/api/tasks", "http://localhost:9112/", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"GET", "/api/tasks", "HTTP://LOCALHOST:9112", "", K::Refuse, 403, crossOrigin, {}, origin},
      // The origin decides when there is one.
      {"GET", "/api/tasks", "http://localhost:9112", "cross-site", K::Pass, 0, "",
       corsFor("http://localhost:9112"), origin},
      // Preflight: 204 with the headers from an allowed origin.
      {"OPTIONS", "/api/tasks", "http://localhost:9112", "", K::Preflight, 204, "",
       corsFor("http://localhost:9112"), origin},
      {"OPTIONS",
       "/api/tasks",
       "http://localhost:3000",
       "",
       K::Refuse,
       403,
       crossOrigin,
       {},
       origin},
      // No origin: Sec-Fetch-Site.
      {"POST", "/api/tasks", "", "same-origin", K::Pass, 0, "", {}, none},
      {"POST", "/api/tasks", "", "none", K::Pass, 0, "", {}, none},
      {"POST", "/api/tasks", "", "same-site", K::Refuse, 403, crossSite, {}, site},
      {"GET", "/api/events", "", "cross-site", K::Refuse, 403, crossSite, {}, site},
      {"OPTIONS", "/api/tasks", "", "cross-site", K::Refuse, 403, crossSite, {}, site},
      // Neither header: whatever the method.
      {"GET", "/api/tasks", "", "", K::Pass, 0, "", {}, none},
      {"POST", "/api/tasks", "", "", K::Pass, 0, "", {}, none},
      {"PUT", "/api/tasks/1", "", "", K::Pass, 0, "", {}, none},
      {"DELETE", "/api/tasks/1", "", "", K::Pass, 0, "", {}, none},
      {"PATCH", "/api/tasks/1", "", "", K::Pass, 0, "", {}, none},
      {"OPTIONS", "/api/tasks", "", "", K::Preflight, 204, "", {}, none},
      // Unguarded paths go straight on, whatever they carry.
      {"GET", "/healthz", "https://evil.example", "cross-site", K::Pass, 0, "", {}, none},
      {"POST", "/api", "https://evil.example", "", K::Pass, 0, "", {}, none},
      {"GET", "/index.html", "https://evil.example", "cross-site", K::Pass, 0, "", {}, none},
      {"OPTIONS", "/index.html", "", "", K::Pass, 0, "", {}, none},
      {"GET", "/mcpx", "https://evil.example", "", K::Pass, 0, "", {}, none},
      // /mcp and below are guarded.
      {"POST", "/mcp", "https://evil.example", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"POST", "/mcp/x", "https://evil.example", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"GET", "/mcp/x", "", "same-site", K::Refuse, 403, crossSite, {}, site},
      // The shell's web-view origins.
      {"GET", "/api/tasks", "quorlane://localhost", "", K::Pass, 0, "",
       corsFor("quorlane://localhost"), origin},
      {"GET", "/api/tasks", "http://quorlane.localhost", "", K::Pass, 0, "",
       corsFor("http://quorlane.localhost"), origin},
      {"POST", "/api/tasks", "https://quorlane.localhost", "", K::Pass, 0, "",
       corsFor("https://quorlane.localhost"), origin},
      // The dev origin exactly.
      {"GET", "/api/tasks", "http://localhost:5173", "", K::Pass, 0, "",
       corsFor("http://localhost:5173"), origin},
      {"GET", "/api/tasks", "http://localhost:5174", "", K::Refuse, 403, crossOrigin, {}, origin},
      {"GET", "/api/tasks", "https://localhost:5173", "", K::Refuse, 403, crossOrigin, {}, origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " origin=\"" + c.origin + "\" site=\"" + c.secFetchSite +
                 "\"");
    auto v = checkOrigin(allowed, c.method, c.path, c.origin, c.secFetchSite);
    // All five parts of the verdict are compared in every row, so a refusal that also granted CORS
    // headers would be caught.
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.headers, c.headers);
    EXPECT_EQ(v.vary, c.vary);
  }
}

// Without a dev origin configured, the dev server's origin is refused.
TEST(CheckOriginTest, NoDevOriginUnlessConfigured) {
  // The same origin passes in the table above, where the dev origin was given; only the allowed
  // set differs.
  auto v = checkOrigin(allowedOrigins(9112, ""), "GET", "/api/tasks", "http://localhost:5173", "");
  EXPECT_EQ(v.kind, GuardVerdict::Refuse);
  EXPECT_EQ(v.error, "cross-origin request refused");
  // Another port's loopback origin is not this server's.
  v = checkOrigin(allowedOrigins(9113, ""), "GET", "/api/tasks", "http://localhost:9112", "");
  EXPECT_EQ(v.kind, GuardVerdict::Refuse);
}

// A stream's thread runs at a lower priority while it streams and at its
// own again after, where the system lets a thread raise its priority.
TEST(LoweredPriorityTest, LowersForItsLifeAndGivesTheOldOneBack) {
  // RLIMIT_NICE bounds how far an unprivileged thread may raise its priority: the lowest nice
  // value it can set is 20 minus the limit. It is needed for the decision at the end.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NICE, &limit), 0);
  int before = 0, during = 0, after = 0;
  // Runs on a thread of its own, because on Linux the nice value belongs to the thread: were the
  // old priority not given back, the test runner's thread would keep its own. The join also makes
  // the three values readable afterwards.
  std::thread([&] {
    // Asks for the calling thread by its thread id, since the process id would name the main
    // thread.
    const auto nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    before = nice();
    {
      // Five is added to the nice value found, not to 0, so the test also holds when it is itself
      // started with a lower priority. The block ends the object's life before the last reading.
      const LoweredPriority lowered(before + 5);
      during = nice();
    }
    after = nice();
  }).join();
  // Checked ahead of the possible skip, since lowering one's own priority needs no privilege.
  EXPECT_EQ(during, before + 5);
  // With a limit of 0 the floor is 20 - 0 = 20, above a starting value of 0, so the thread cannot
  // climb back and the last check is skipped. With a limit of 20 the floor is 0 and the check
  // runs. Root is not bound by the limit.
  if (::geteuid() != 0 && 20 - static_cast<int>(limit.rlim_cur) > before)
    GTEST_SKIP() << "this system refuses a thread its old priority back";
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace quorlane::server::internal
