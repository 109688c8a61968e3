#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace quorlane::base {

// One line of a stream.
struct Line {
  // Without its line feed and without a carriage return at its end; valid only
  // during the call it is handed to.
  std::string_view text;
  // The line was longer than the limit and was dropped unread; text is empty.
  bool skipped = false;
};

// Splits a byte stream, fed in chunks of any size, into lines. Memory is one
// buffer of the limit's size, allocated at construction and never grown: an
// over-long line is reported once, as soon as it is seen to be too long, and
// then passed over up to its line feed without being kept.
class LineReader {
 public:
  // Called for each line in order; false stops the reader: the rest of the
  // chunk being fed and everything fed later are dropped.
  using Emit = std::function<bool(Line)>;

  // limit: the longest line kept, its line feed included (a last line without
  // one may have limit bytes); 0 counts as 1.
  LineReader(size_t limit, Emit emit);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void Feed(std::string_view data);
  // The stream ended: the last line, when it has no line feed, is emitted.
  void Finish();
  bool Stopped() const { return stopped_; }

 private:
  // Keeps the start of a line whose end has not come yet.
  void hold(std::string_view part);
  void emitText(std::string_view text);
  void emitSkipped();

  size_t limit_;
  std::unique_ptr<char[]> buf_;
  size_t held_ = 0;        // bytes of the current line in buf_
  bool skipping_ = false;  // inside an over-long line, until its line feed
  bool stopped_ = false;
  Emit emit_;
};

}  // namespace quorlane::base
