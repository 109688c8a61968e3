#include "base/line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorlane::base {

LineReader::LineReader(size_t limit, Emit emit)
    : limit_(std::max<size_t>(limit, 1)),
      // Left uninitialised: pages are only touched by lines that need them.
      buf_(std::make_unique_for_overwrite<char[]>(limit_)),
      emit_(std::move(emit)) {}

void LineReader::Feed(std::string_view data) {
  while (!data.empty() && !stopped_) {
    size_t lf = data.find('\n');
    if (skipping_) {
      if (lf == std::string_view::npos) return;
      skipping_ = false;
    } else if (lf == std::string_view::npos) {
      hold(data);
      return;
    } else if (held_ + lf + 1 > limit_) {
      held_ = 0;
      emitSkipped();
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
  if (!stopped_ && !skipping_ && held_ > 0) emitText({buf_.get(), held_});
  held_ = 0;
  skipping_ = false;
}

void LineReader::hold(std::string_view part) {
  if (held_ + part.size() > limit_) {
    held_ = 0;
    skipping_ = true;
    emitSkipped();
    return;
  }
  std::memcpy(buf_.get() + held_, part.data(), part.size());
  held_ += part.size();
}

void LineReader::emitText(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  stopped_ = !emit_(Line{text, false});
}

void LineReader::emitSkipped() {
  stopped_ = !emit_(Line{{}, true});
}

}  // namespace quorlane::base
