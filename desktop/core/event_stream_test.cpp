/*
 * Feeds the stream reader text cut at awkward places and compares what comes out, in order, with
 * the expected notifications and warnings. Payload reading, trimming and the back-off are also
 * tried on their own. No connection or clock is involved, since the reader takes plain bytes and
 * the back-off returns numbers.
 */
#include "core/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::desktop {
namespace {

// Flattens both kinds of item into strings, so that one comparison covers their order too; "show "
// marks a notification, a warning stands as it is.
std::vector<std::string> describe(const std::vector<EventStreamReader::Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* e = std::get_if<NotificationEvent>(&item)) {
      Posted p = NotificationToPost(*e);
      out.push_back("show " + p.Title + " / " + p.Text);
    } else {
      out.push_back(std::get<std::string>(item));
    }
  }
  return out;
}

TEST(EventStreamTest, ChunksJoinIntoLinesAndOnlyNotificationDataCounts) {
  EventStreamReader r;
  std::vector<std::string> got;
  // One reader serves all the pieces, so what a piece leaves unfinished is there for the next.
  auto feed = [&](std::string_view bytes) {
    for (auto& s : describe(r.Feed(bytes))) got.push_back(std::move(s));
  };
  // The em dash (E2 80 94) is split across two pieces, lines end in CRLF.
  feed("event: notification\r\ndata: {\"title\":\"Needs you\",\"body\":\"QL7 \xE2\x80");
  // No line feed has ended the data line yet, so nothing may come out.
  EXPECT_TRUE(got.empty());
  feed("\x94 needs your input\",\"task_id\":7}\r\n");
  // A second data line after the same event line is its own notification.
  feed("data: {\"body\":\"again\"}\n\n");
  // After the blank line the event name is gone: this data line is ignored.
  feed("data: {\"body\":\"ignored\"}\n");
  // A comment line matches no prefix and leaves the event name as it was.
  feed(": heartbeat\n");
  feed("event: task\ndata: {\"title\":\"not for us\"}\n");
  feed("event: notification\n");
  // Without the blank after the colon the line is no data line.
  feed("data:{\"body\":\"no blank\"}\n");
  // 7.0 is a number but not a written integer, so it gives a warning, not a notification.
  feed("data: {\"task_id\":7.0}\n");
  feed("data: [\"Review\",\"QL3 ready\",null,12]\n");
  // Never ended by a line feed, so it adds nothing to the list below.
  feed("data: {\"title\":\"cut short");
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "show Needs you / QL7: QL7 \xE2\x80\x94 needs your input",
                "show Quorlane / again",
                "[notification] unparseable payload (invalid value for `task_id`, expected struct "
                "NotificationEvent): {\"task_id\":7.0}",
                "show Review / QL3 ready",
            }));
}

TEST(EventStreamTest, PayloadReading) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown keys, nulls and trailing blanks are accepted; a key given twice, a wrong type, an
  // array not of four items and text after the value are refused.
  const Case cases[] = {
      {R"({"request_id":4,"title":"t","extra":[1,2]})", true},
      {R"({"title":null,"body":null})", true},
      {R"({"title":"a","title":"b"})", false},
      {R"({"task_id":-1})", false},
      {R"({"task_id":1e3})", false},
      {R"({"task_id":"7"})", false},
      {R"({"body":5})", false},
      {R"(["t","b",1])", false},
      {R"(["t","b",1,2,3])", false},
      {R"({"title":"t"} trailing)", false},
      {R"({"title":"t"}   )", true},
      {"\"just text\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ReadNotificationEvent(c.text);
    EXPECT_EQ(e.has_value(), c.ok);
    if (!e) {
      // The ending is the same whether the JSON parser or the field checks refused the payload.
      EXPECT_TRUE(e.error().message.ends_with("expected struct NotificationEvent"))
          << e.error().message;
    }
  }
  auto e = ReadNotificationEvent(R"({"request_id":4,"task_id":9})");
  ASSERT_TRUE(e);
  EXPECT_EQ(ShowingLine(*e),
            "[notification] showing: Quorlane (task_id=Some(9) request_id=Some(4))");
  EXPECT_EQ(NotificationToPost(*e).Text, "QL9: ");
  // An empty title is present, so it does not turn into "Quorlane"; hence the two blanks after
  // "showing:".
  EXPECT_EQ(ShowingLine({.Title = ""}), "[notification] showing:  (task_id=None request_id=None)");
}

TEST(EventStreamTest, LinesThatAreNotUtf8AreDroppedAlone) {
  EventStreamReader r;
  // The byte FF is never valid UTF-8. Its line is dropped without a warning, and the event name
  // survives for the line after it.
  auto items =
      r.Feed("event: notification\ndata: {\"body\":\"\xff\"}\ndata: {\"body\":\"fine\"}\n");
  EXPECT_EQ(describe(items), (std::vector<std::string>{"show Quorlane / fine"}));
  // No-break space, ideographic space and line separator are trimmed as well as ASCII blanks.
  EXPECT_EQ(TrimUnicodeSpace("\xC2\xA0\xE3\x80\x80 text\t\xE2\x80\xA8"), "text");
  EXPECT_EQ(TrimUnicodeSpace(" \r\n"), "");
}

TEST(EventStreamTest, BackoffDoublesToThirtyAndAnyAnswerResetsIt) {
  Backoff b;
  std::vector<uint64_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(b.Wait());
  EXPECT_EQ(waits, (std::vector<uint64_t>{2, 4, 8, 16, 30, 30}));
  b.Connected();
  EXPECT_EQ(b.Wait(), 2u);
  EXPECT_EQ(b.Wait(), 4u);
}

}  // namespace
}  // namespace quorlane::desktop
