/*
 * Cuts a chunked byte stream into lines and hands each to a callback. Feed finds the line feeds; a
 * line that lies whole in one chunk goes out without a copy, a partial one waits in the fixed
 * buffer, and one past the limit goes through overflow, which either starts growing it or skips
 * it. At most one of holding, growing and skipping is under way at a time, and Finish must be
 * called to get a last line without a line feed.
 */
#include "base/line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorlane::base {

LineReader::LineReader(size_t limit, Emit emit, LongLines longLines)
    : limit_(std::max<size_t>(limit, 1)),
      // Left uninitialised: pages are only touched by lines that need them.
      buf_(std::make_unique_for_overwrite<char[]>(limit_)),
      emit_(std::move(emit)),
      long_(std::move(longLines)) {}

void LineReader::Feed(std::string_view data) {
  while (!data.empty() && !stopped_) {
    size_t lf = data.find('\n');
    const bool ended = lf != std::string_view::npos;
    if (skipping_) {
      if (!ended) return;
      skipping_ = false;
    } else if (growing_) {
      grow(data.substr(0, lf), ended);
      if (!ended) return;
    } else if (!ended) {
      hold(data);
      return;
    } else if (held_ + lf + 1 > limit_) {
      overflow(data.substr(0, lf), true);
    } else if (held_ == 0) {
      emitText(data.substr(0, lf));  // the whole line is in this chunk: no copy
    } else {
      std::memcpy(buf_.get() + held_, data.data(), lf);
      size_t len = std::exchange(held_, 0) + lf;
      emitText({buf_.get(), len});
    }
    data.remove_prefix(lf + 1);
  }
}

void LineReader::Finish() {
  if (!stopped_ && growing_) {
    emitText(longLine_);
  } else if (!stopped_ && !skipping_ && held_ > 0) {
    emitText({buf_.get(), held_});
  }
  held_ = 0;
  skipping_ = false;
  growing_ = false;
  // Swapping with an empty string gives the memory back, which clear() would keep.
  std::string{}.swap(longLine_);
}

void LineReader::hold(std::string_view part) {
  // No byte is added for a line feed, which may never come: with limit 4, abcd is held as a
  // possible last line, and a line feed after it then overflows.
  if (held_ + part.size() > limit_) {
    overflow(part, false);
    return;
  }
  std::memcpy(buf_.get() + held_, part.data(), part.size());
  held_ += part.size();
}

void LineReader::overflow(std::string_view more, bool ended) {
  const size_t held = std::exchange(held_, 0);
  if (long_.ceiling > limit_ && long_.admit) {
    // The line is at least the limit long: its start fills the buffer.
    const size_t fill = std::min(more.size(), limit_ - held);
    std::memcpy(buf_.get() + held, more.data(), fill);
    if (long_.admit({buf_.get(), held + fill})) {
      // Only the held bytes: grow appends all of more, including the part copied above just to
      // show admit the start.
      longLine_.assign(buf_.get(), held);
      growing_ = true;
      grow(more, ended);
      return;
    }
  }
  skipping_ = !ended;
  emitSkipped();
}

void LineReader::grow(std::string_view more, bool ended) {
  const size_t size = longLine_.size() + more.size();
  // With a ceiling of 12, 12 bytes fit without a line feed but only 11 with one.
  if (size + (ended ? 1 : 0) > long_.ceiling) {
    growing_ = false;
    skipping_ = !ended;
    std::string{}.swap(longLine_);
    emitSkipped(true);
    return;
  }
  // Never more room than the ceiling, however the string would grow.
  if (size > longLine_.capacity())
    longLine_.reserve(std::min(std::max(size, 2 * longLine_.capacity()), long_.ceiling));
  longLine_.append(more);
  if (!ended) return;
  growing_ = false;
  emitText(longLine_);
  std::string{}.swap(longLine_);
}

void LineReader::emitText(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  stopped_ = !emit_(Line{text, false});
}

void LineReader::emitSkipped(bool overCeiling) {
  stopped_ = !emit_(Line{{}, true, overCeiling});
}

}  // namespace quorlane::base
