/*
 * Runs tables of agent output through the protocol readers and compares what comes back with the
 * wanted values. ParseRunOutput is driven as a whole for the section fields, while the helpers of
 * the internal namespace are called directly. In the table tests a row goes into SCOPED_TRACE and
 * is then checked with EXPECT macros, so a failing row can be found and the rows after it still
 * run. Pull-request URLs are built from the host that the build supplies.
 */
#include "runner/output.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "runner/runner.hpp"

namespace quorlane::runner {

// Stands outside the unnamed namespace, next to AgentResult, so that argument-dependent lookup
// finds it when two vectors of results are compared. WorkedIn counts here although parseResults
// ignores it for duplicates: without it the row with /first and /second could not tell which line
// won.
bool operator==(const AgentResult& a, const AgentResult& b) {
  return a.Repo == b.Repo && a.Branch == b.Branch && a.PRURL == b.PRURL && a.WorkedIn == b.WorkedIn;
}
// GoogleTest finds this by the same lookup and uses it for failure messages; without it a mismatch
// would show as raw bytes.
void PrintTo(const AgentResult& r, std::ostream* os) {
  *os << "{" << r.Repo << " | " << r.Branch << " | " << r.PRURL << " | " << r.WorkedIn << "}";
}

namespace {

using internal::cleanSectionBody;
using internal::extractPRURL;
using internal::findSectionEnd;
using internal::firstLine;
using internal::isWaitingHuman;
using internal::lastTrailer;
using internal::parseResults;
using internal::parseTrailers;
using internal::resultField;

// The macro has to come from the build as a string literal; there is no fallback, so a target
// without it does not compile.
const std::string kHost = QUORLANE_TEST_GITHUB_HOST;

std::string pr(std::string_view slug, int number) {
  return "https://" + kHost + "/" + std::string(slug) + "/pull/" + std::to_string(number);
}

// Strings that a row leaves out at the end are empty and still compared, so a row that gives only
// a summary also demands that the other four sections stay empty.
struct SectionCase {
  const char* name;
  std::string text;
  std::string summary, changes, verify, docs, bootstrap;
};

// Repeated headings are handled in two ways. A later non-empty summary replaces the earlier one,
// whereas verification-like sections are joined in order: the bodies small, unit, an empty one and
// manual give three lines, with no blank line for the empty one.
TEST(ParseRunOutputTest, Sections) {
  const std::vector<SectionCase> cases = {
      {"empty text", "", "", "", "", "", ""},
      {"hash heading", "## Summary\nDid it.\n", "Did it."},
      {"colon heading", "Summary:\nDid it.", "Did it."},
      {"heading text is trimmed and case-folded", "##   SUMMARY  \t\nDid it.", "Did it."},
      {"colon heading over blank lines", "Summary:  \n\n\nDid it.\n", "Did it."},
      {"one hash is no heading", "# Summary\nDid it.", ""},
      {"three hashes are no heading", "### Summary\nDid it.", ""},
      {"text after the colon is no heading", "Summary: did it\n", ""},
      {"lower-case colon line is no heading", "summary:\nDid it.", ""},
      {"indented heading is none", "  ## Summary\nDid it.", ""},
      {"text before the first heading belongs to nothing", "Preamble.\n## Changes\nc1", "", "c1"},
      {"CRLF line ends", "## Summary\r\nDid it.\r\nChanges:\r\nc1\r\n", "Did it.", "c1"},
      {"every field and alias",
       "## Summary\ns\n## What changed\nc\n## Verification\nv\n## Documentation\nd\n"
       "Worktree Bootstrap:\nb\n",
       "s", "c", "v", "d", "b"},
      {"short aliases", "Changes:\nc\nVerify:\nv\nDocs:\nd\nBootstrap:\nb\n", "", "c", "v", "d",
       "b"},
      {"body ends at the trailers that follow it",
       "## Summary\nDone.\nRESULT: o/r | b | " + pr("o/r", 1) + " | /w\nPR: " + pr("o/r", 1) + "\n",
       "Done."},
      {"trailer in the middle ends the body", "## Summary\nfirst\nBRANCH: b\nsecond\n", "first"},
      {"trailer right after the heading leaves it empty", "## Summary\nRESULT: WAITING_HUMAN\n",
       ""},
      {"trailer key without a blank does not end the body", "## Summary\na\nPR:none\nb",
       "a\nPR:none\nb"},
      {"last non-empty summary wins", "## Summary\none\n## Summary\ntwo\n", "two"},
      {"an empty later summary does not clear", "## Summary\none\nSummary:\n\n", "one"},
      {"unknown heading stays in the body above", "## Summary\nDid it.\n## Notes\nnote\n",
       "Did it.\n## Notes\nnote"},
      {"verification-like sections collect in order",
       "## Level of effort\nsmall\n## Tests\nunit\n## Verify\n\n## Verification\nmanual\n", "", "",
       "small\nunit\nmanual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOutput out = ParseRunOutput(c.text);
    EXPECT_EQ(out.Summary, c.summary);
    EXPECT_EQ(out.Changes, c.changes);
    EXPECT_EQ(out.Verify, c.verify);
    EXPECT_EQ(out.Docs, c.docs);
    EXPECT_EQ(out.Bootstrap, c.bootstrap);
    // The raw text has to come back byte for byte, carriage returns and trailers included.
    EXPECT_EQ(out.Raw, c.text);
  }
}

TEST(SectionBodyTest, FindSectionEnd) {
  struct Case {
    const char* name;
    std::string text;
    // Byte offsets into the whole text, the wanted one too, not into the searched slice.
    size_t bodyStart, limit, want;
  };
  // In the second row the line feed is byte 0, body fills 1 to 4 and the next line feed is 5, so
  // the PR line starts at 6. With xPR and a start of 1, the P is inside a line of the whole text
  // but is the first byte of the slice, so the answer is 1.
  const std::vector<Case> cases = {
      {"no trailer: the limit", "\nbody\nmore\n", 0, 11, 11},
      {"first trailer line", "\nbody\nPR: x\nREPO: y\n", 0, 20, 6},
      {"tab after the colon", "\nbody\nREPO:\ty\n", 0, 14, 6},
      {"trailer at the slice start", "RESULT: x\n", 0, 10, 0},
      {"slice start anchors the line", "xPR: a\n", 1, 7, 1},
      {"trailer past the limit is not seen", "a\nPR: x\n", 0, 2, 2},
      {"indented key is no trailer", "\n  PR: x\n", 0, 9, 9},
      {"key without a blank is no trailer", "\nPR:x\n", 0, 6, 6},
      {"unknown key is no trailer", "\nPRS: x\nRESULTS: y\n", 0, 19, 19},
      {"limit beyond the text is its end", "\nbody", 0, 99, 5},
      {"start beyond the limit is the limit", "PR: x\n", 4, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findSectionEnd(c.text, c.bodyStart, c.limit), c.want);
  }
}

TEST(SectionBodyTest, CleanSectionBody) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  // Dropping the two trailers of the second row leaves a, an empty line, b and more line feeds;
  // trimming afterwards clears the end but keeps the gap in the middle. Trimming first would leave
  // a line feed at the end.
  const std::vector<Case> cases = {
      {"trims white space", " \n\tbody text\r\n\f", "body text"},
      {"drops trailer lines, keeps their line feeds", "a\nPR: x\nb\nWORKED_IN: /w\n", "a\n\nb"},
      {"only trailers", "RESULT: a | b\nBRANCH: c", ""},
      {"keeps lines that only look like trailers", "PR:x\n  REPO: y", "PR:x\n  REPO: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanSectionBody(c.text), c.want);
  }
}

TEST(ResultsTest, ParseResults) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<AgentResult> want;
  };
  const std::string url = pr("o/r", 7);
  // A RESULT line needs a repository, branch or URL to count, so the one with only /w is skipped
  // and the trailers are read instead. Among the trailers a worked-in path is enough by itself.
  // The row with byte 0xff checks that text which is not valid UTF-8 reaches the branch unchanged.
  const std::vector<Case> cases = {
      {"nothing", "All done, no trailers.", {}},
      {"\"none\" URL is empty",
       "RESULT: o/r | feat | none | /w/o-r\n",
       {{"o/r", "feat", "", "/w/o-r"}}},
      {"template copied as it is",
       "RESULT: <owner/name> | <branch> | <PR URL> | <absolute worktree path>\n",
       {}},
      {"backticks and blanks around fields",
       "RESULT:\t `o/r` |``feat``| `" + url + "` | `/w` \t\n",
       {{"o/r", "feat", url, "/w"}}},
      {"missing fields are empty, extra ones ignored",
       "RESULT: o/r\nRESULT: a/b | x | - | /p | extra\n",
       {{"o/r", "", "", ""}, {"a/b", "x", "", "/p"}}},
      {"same triple twice: the first wins",
       "RESULT: o/r | feat | " + url + " | /first\nRESULT: o/r | feat | " + url + " | /second\n",
       {{"o/r", "feat", url, "/first"}}},
      {"same repository, two branches",
       "RESULT: o/r | one | none | /w\nRESULT: o/r | two | none | /w\n",
       {{"o/r", "one", "", "/w"}, {"o/r", "two", "", "/w"}}},
      {"RESULT lines shadow the trailers",
       "REPO: x/y\nBRANCH: z\nRESULT: o/r | feat | " + url + " | /w\nPR: " + pr("x/y", 1) + "\n",
       {{"o/r", "feat", url, "/w"}}},
      {"empty RESULT lines fall back to the trailers",
       "RESULT: - | none | <url> | /w\nRESULT:   \nREPO: o/r\nBRANCH: feat\nPR: none\nWORKED_IN: "
       "/w\n",
       {{"o/r", "feat", "", "/w"}}},
      {"trailers: the last line of a key wins",
       "REPO: a/b\nREPO: o/r\nPR: " + url + "\n",
       {{"o/r", "", url, ""}}},
      {"a worked-in path alone is a result", "WORKED_IN: /w\n", {{"", "", "", "/w"}}},
      {"indented RESULT line is not read", "  RESULT: o/r | feat | none | /w\n", {}},
      {"invalid UTF-8 does not hide a line",
       "RESULT: o/r | f\xff | none | /w\n",
       {{"o/r", "f\xff", "", "/w"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseResults(c.text), c.want);
  }
}

TEST(ResultsTest, ResultField) {
  struct Case {
    std::vector<std::string_view> fields;
    size_t index;
    std::string want;
  };
  // Trimming comes before the checks for empty values, which is why none inside backticks is empty
  // too. Those checks look at the whole field and mind the case: None, two dashes, an unclosed
  // bracket and a<b> stay as they are.
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"a", "b"}, 2, ""},
      {{" \to/r \t"}, 0, "o/r"},
      {{"``o/r`"}, 0, "o/r"},
      {{"none"}, 0, ""},
      {{"`none`"}, 0, ""},
      {{"None"}, 0, "None"},
      {{"-"}, 0, ""},
      {{"--"}, 0, "--"},
      {{"<branch>"}, 0, ""},
      {{"<>"}, 0, ""},
      {{"<branch"}, 0, "<branch"},
      {{"a<b>"}, 0, "a<b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << c.index << " of " << c.fields.size());
    EXPECT_EQ(resultField(c.fields, c.index), c.want);
  }
}

TEST(TrailersTest, ParseTrailers) {
  struct Case {
    const char* name;
    std::string text;
    // Filled by position in the order worked-in path, repository, branch, PR. Reordering the
    // struct would still compile and quietly move the wanted values to other fields.
    AgentTrailers want;
  };
  // Keys are read more loosely here than where a section body ends: REPO:o/r without a blank gives
  // a value, yet that form does not end a body. The PR value is passed on without a check that it
  // is a URL.
  const std::vector<Case> cases = {
      {"none given", "## Summary\nx\n", {}},
      {"all four, blanks trimmed",
       "WORKED_IN:\t/w \nREPO: o/r\t\nBRANCH:   feat\nPR: not a url  \n",
       {"/w", "o/r", "feat", "not a url"}},
      {"\"none\" is empty, other spellings kept",
       "REPO: none\nBRANCH: None\nPR: none\n",
       {"", "", "None", ""}},
      {"last line of a key wins", "BRANCH: one\ntext\nBRANCH: two\n", {"", "", "two", ""}},
      {"key with nothing after it", "PR:\nREPO:", {}},
      {"key with only blanks keeps the last blank", "PR:   \n", {"", "", "", " "}},
      {"no blank after the colon still reads", "REPO:o/r\n", {"", "o/r", "", ""}},
      {"indented or lower-case lines are not read", " REPO: o/r\nrepo: a/b\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTrailers got = parseTrailers(c.text);
    EXPECT_EQ(got.WorkedIn, c.want.WorkedIn);
    EXPECT_EQ(got.Repo, c.want.Repo);
    EXPECT_EQ(got.Branch, c.want.Branch);
    EXPECT_EQ(got.PR, c.want.PR);
  }
}

TEST(TrailersTest, LastTrailerOfAnyPattern) {
  // (?m) ties ^ and $ to single lines. The last KEY line ends in an exclamation mark, which \w
  // does not cover, so it is no match and b is the last one.
  const RE2 key(R"((?m)^KEY: (\w+)$)");
  EXPECT_EQ(lastTrailer(key, "KEY: a\nKEY: b\nKEY: c!\n"), "b");
  EXPECT_EQ(lastTrailer(key, "nothing here"), "");
}

TEST(WaitingHumanTest, IsWaitingHuman) {
  struct Case {
    std::string text;
    bool want;
  };
  // The word has to end after HUMAN: a full stop or a space ends it, but a letter or an underscore
  // continues it, so WAITING_HUMAN_X does not count.
  const std::vector<Case> cases = {
      {"RESULT: WAITING_HUMAN", true},
      {"Asked the human.\nRESULT:    \tWAITING_HUMAN\n", true},
      {"RESULT:WAITING_HUMAN", true},
      {"RESULT: WAITING_HUMAN (asked about the schema)", true},
      {"RESULT: WAITING_HUMAN.", true},
      {"  RESULT: WAITING_HUMAN", false},
      {"RESULT: WAITING_HUMANS", false},
      {"RESULT: WAITING_HUMAN_X", false},
      {"result: waiting_human", false},
      {"RESULT: o/r | WAITING_HUMAN", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isWaitingHuman(c.text), c.want);
  }
}

TEST(PRURLTest, ExtractPRURL) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"none", "No pull request this time.", ""},
      {"the last one wins",
       "Opened " + pr("o/r", 3) + " after " + pr("o/r", 2) + "\n" + pr("a/b", 9), pr("a/b", 9)},
      {"punctuation after the number", "See (" + pr("o/r", 42) + ").", pr("o/r", 42)},
      {"full stop after the number", "Created " + pr("o/r", 5) + ".\n", pr("o/r", 5)},
      {"a path after the number is cut", pr("o/r", 5) + "/files", pr("o/r", 5)},
      {"no number", "https://" + kHost + "/o/r/pull/new", ""},
      {"issue link", "https://" + kHost + "/o/r/issues/5", ""},
      {"plain http", "http://" + kHost + "/o/r/pull/5", ""},
      {"another host", "https://gitlab.example/o/r/pull/5", ""},
  };
  // A host a.b becomes axb, which an unescaped dot in a pattern would still match. A host without
  // dots comes out unchanged and its URL would rightly be found, so the row is then left out.
  std::string dotless = kHost;
  std::replace(dotless.begin(), dotless.end(), '.', 'x');
  if (dotless != kHost) {
    // The host is matched literally, not as a pattern.
    cases.push_back({"host dots are literal", "https://" + dotless + "/o/r/pull/5", ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractPRURL(c.text), c.want);
  }
}

TEST(FirstLineTest, FirstLine) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  const std::string e = "\xc3\xa9";  // é, two bytes
  // After 199 letters the two-byte character fills the 200th and 201st bytes, so a cut at 200
  // would split it and the text goes back to 199 bytes. After 198 letters it ends exactly at 200
  // and stays. The dots come on top of the limit: 300 bytes become 203.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"cut at the line feed", "denied: rm -rf\nsecond line", "denied: rm -rf"},
      {"leading blank lines are skipped", " \n\t\n  denied\nmore", "denied"},
      {"exactly 200 bytes stay", std::string(200, 'a'), std::string(200, 'a')},
      {"300 bytes become 200 and dots", std::string(300, 'a') + "\nb",
       std::string(200, 'a') + "..."},
      {"no character is split", std::string(199, 'a') + e + "tail", std::string(199, 'a') + "..."},
      {"a character ending at 200 stays", std::string(198, 'a') + e + "tail",
       std::string(198, 'a') + e + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstLine(c.text), c.want);
  }
}

}  // namespace
}  // namespace quorlane::runner
