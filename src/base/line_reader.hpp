#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorlane::base {

// One line of a stream.
struct Line {
  // Without its line feed and without a carriage return at its end; valid only
  // during the call it is handed to.
  std::string_view text;
  // The line was longer than the limit and was dropped unread; text is empty.
  bool skipped = false;
  // With skipped: the line was admitted past the limit (LongLines) and was
  // longer than the ceiling too.
  bool over_ceiling = false;
};

// Lines a reader lets grow past its limit: those whose start admit accepts,
// up to ceiling bytes (line feed included). The start it is shown is the
// limit's worth of the line's first bytes. The memory of such a line is taken
// only while it is read.
struct LongLines {
  size_t ceiling = 0;  // at or below the limit: none
  std::function<bool(std::string_view start)> admit;
};

// Splits a byte stream, fed in chunks of any size, into lines. Memory is one
// buffer of the limit's size, allocated at construction and never grown: an
// over-long line is reported once, as soon as it is seen to be too long, and
// then passed over up to its line feed without being kept. The one exception
// is a line LongLines admits, kept apart until it ends or passes the ceiling.
class LineReader {
 public:
  // Called for each line in order; false stops the reader: the rest of the
  // chunk being fed and everything fed later are dropped.
  using Emit = std::function<bool(Line)>;

  // limit: the longest line kept, its line feed included (a last line without
  // one may have limit bytes); 0 counts as 1.
  LineReader(size_t limit, Emit emit, LongLines longLines = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void Feed(std::string_view data);
  // The stream ended: the last line, when it has no line feed, is emitted.
  void Finish();
  bool Stopped() const { return stopped_; }

 private:
  // Keeps the start of a line whose end has not come yet.
  void hold(std::string_view part);
  // The line held so far and more of it pass the limit: it is admitted and
  // kept apart, or skipped. ended: more reaches the line's end.
  void overflow(std::string_view more, bool ended);
  // More of an admitted line; ended as above.
  void grow(std::string_view more, bool ended);
  void emitText(std::string_view text);
  void emitSkipped(bool overCeiling = false);

  size_t limit_;
  std::unique_ptr<char[]> buf_;
  size_t held_ = 0;        // bytes of the current line in buf_
  bool skipping_ = false;  // inside an over-long line, until its line feed
  bool stopped_ = false;
  Emit emit_;
  LongLines long_;
  bool growing_ = false;  // inside an admitted line, kept in longLine_
  std::string longLine_;
};

}  // namespace quorlane::base
