/*
 * Cuts a multipart body that arrives in pieces into its parts and hands each to callbacks as it
 * comes, so a large part is never gathered whole. Feed adds bytes to buf_ and repeats step until
 * more are needed or reading ends. The state runs from the preamble to a delimiter, then headers,
 * data and the next delimiter, until a closing "--" or a failure, neither of which is left again.
 * The parameter parser behind parseMediaType also reads the parts' Content-Disposition.
 */
#include "server/multipart.hpp"

#include "base/text.hpp"

namespace quorlane::server::internal {
namespace {

// Part headers past this are not a form anyone sends.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// The cast gives bytes of 0x80 and up the same answer whether char is signed or not: they are no
// part of a token.
bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Takes the longest run of token characters off s, possibly none, so callers must check for empty.
// The result still points into the caller's text.
std::string_view token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted string at the front of s, backslash escapes taken off; none when
// it does not close.
std::optional<std::string> quoted(std::string_view& s) {
  // s moves on only on success: from "a\"b"; x it returns a"b and leaves ; x behind.
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// "; name=value" pairs after a type; none when one does not parse.
std::optional<MediaParams> parameters(std::string_view v) {
  MediaParams out;
  while (true) {
    skipBlanks(v);
    if (v.empty()) return out;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    skipBlanks(v);
    if (v.empty()) return out;  // a trailing ";"
    std::string_view name = token(v);
    if (name.empty() || v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      auto q = quoted(v);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      value = std::string(token(v));
      // An unquoted value must have at least one character; a quoted one may be empty.
      if (value.empty()) return std::nullopt;
    }
    // Names are lowered, values keep their case, and a repeated name is kept in order.
    out.emplace_back(lower(name), std::move(value));
  }
}

}  // namespace

// Multipart/Form-Data; Boundary=AbC gives multipart/form-data with boundary AbC; a bad parameter
// fails the whole value.
std::optional<std::pair<std::string, MediaParams>> parseMediaType(std::string_view v) {
  skipBlanks(v);
  std::string_view type = token(v);
  if (type.empty() || v.empty() || v.front() != '/') return std::nullopt;
  v.remove_prefix(1);
  std::string_view sub = token(v);
  if (sub.empty()) return std::nullopt;
  auto params = parameters(v);
  if (!params) return std::nullopt;
  return std::pair{lower(type) + "/" + lower(sub), std::move(*params)};
}

// The first of repeated names wins. The comparison is exact, so name must be given in lower case.
std::optional<std::string> mediaParam(const MediaParams& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary) : delimiter_("--" + std::move(boundary)) {
  // An empty boundary leaves just "--", which would match far too much, so every Feed is refused.
  if (delimiter_.size() == 2) state_ = State::Failed;
}

// True means only that nothing has failed so far, not that the closing delimiter was seen. Bytes
// after that delimiter are accepted and dropped.
bool MultipartReader::Feed(std::string_view chunk) {
  if (state_ == State::Failed) return false;
  if (state_ == State::Epilogue) return true;
  buf_.append(chunk);
  while (step()) {
  }
  return state_ != State::Failed;
}

bool MultipartReader::fail() {
  state_ = State::Failed;
  buf_.clear();
  return false;
}

// One step on the buffer; false when it needs more bytes or reading ended.
bool MultipartReader::step() {
  switch (state_) {
    case State::Preamble:
      return preamble();
    case State::AfterDelimiter:
      return afterDelimiter();
    case State::Headers:
      return headers();
    case State::Data:
      return data();
    case State::Epilogue:
      buf_.clear();
      return false;
    case State::Failed:
      return false;
  }
  return false;
}

// The first delimiter begins a line; everything before it is ignored.
bool MultipartReader::preamble() {
  size_t from = 0;
  while (true) {
    size_t at = buf_.find(delimiter_, from);
    if (at == std::string::npos) break;
    if ((at == 0 && lineStart_) || (at > 0 && buf_[at - 1] == '\n')) {
      buf_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    from = at + 1;
  }
  // Keep what could still be the start of a delimiter.
  if (buf_.size() > delimiter_.size()) {
    size_t drop = buf_.size() - delimiter_.size();
    // Must be read before the erase: once that byte is gone, only lineStart_ can tell whether a
    // delimiter at position 0 begins a line.
    lineStart_ = buf_[drop - 1] == '\n';
    buf_.erase(0, drop);
  }
  return false;
}

// "--" closes the body; otherwise blanks and the line's end open a part.
bool MultipartReader::afterDelimiter() {
  // One byte cannot tell a closing "--" from anything else.
  if (buf_.size() < 2) return false;
  if (buf_.starts_with("--")) {
    state_ = State::Epilogue;
    buf_.clear();
    return false;
  }
  size_t i = 0;
  while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
  if (i == buf_.size()) {
    if (i > kMaxHeaderBytes) return fail();
    return false;
  }
  if (buf_[i] == '\n') {
    buf_.erase(0, i + 1);
  } else if (buf_[i] == '\r') {
    // The "\n" may come with the next Feed.
    if (i + 1 == buf_.size()) return false;
    if (buf_[i + 1] != '\n') return fail();
    buf_.erase(0, i + 2);
  } else {
    return fail();
  }
  // A fresh header keeps the last part's name, file name and type out of this one.
  part_ = PartHeader{};
  state_ = State::Headers;
  return true;
}

bool MultipartReader::headers() {
  while (true) {
    size_t eol = buf_.find('\n');
    if (eol == std::string::npos) {
      if (buf_.size() > kMaxHeaderBytes) return fail();
      return false;
    }
    std::string_view line(buf_.data(), eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      buf_.erase(0, eol + 1);
      state_ = State::Data;
      if (OnPart && !OnPart(part_)) return fail();
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail();
    std::string name = lower(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "content-disposition") {
      std::string_view rest = value;
      (void)token(rest);  // form-data, attachment, ...
      // A disposition that does not parse is no failure: the part just stays without a name.
      // FileName tells an absent filename from an empty one.
      if (auto params = parameters(rest)) {
        part_.Name = mediaParam(*params, "name").value_or("");
        part_.FileName = mediaParam(*params, "filename");
      }
    } else if (name == "content-type") {
      part_.ContentType = std::string(value);
    }
    // line and value point into buf_, so what is kept of them must be copied before this.
    buf_.erase(0, eol + 1);
  }
}

// Data up to the next line that begins with the delimiter; the line end
// before it belongs to the delimiter.
bool MultipartReader::data() {
  const std::string marker = "\n" + delimiter_;
  size_t at = buf_.find(marker);
  if (at != std::string::npos) {
    // With boundary X, ab\r\n--X has the marker at 3 and ends the data at 2, leaving ab. An empty
    // part gets no OnData call, only OnPartEnd.
    size_t end = (at > 0 && buf_[at - 1] == '\r') ? at - 1 : at;
    if (end > 0 && OnData && !OnData(std::string_view(buf_.data(), end))) return fail();
    buf_.erase(0, at + marker.size());
    if (OnPartEnd) OnPartEnd();
    state_ = State::AfterDelimiter;
    return true;
  }
  // Hand on all but what could begin the marker, its "\r" included.
  size_t keep = marker.size() + 1;
  if (buf_.size() > keep) {
    size_t n = buf_.size() - keep;
    // The view points into buf_ and holds only during the call. With boundary X, keep is 5: of 12
    // buffered bytes 7 go out and 5 wait.
    if (OnData && !OnData(std::string_view(buf_.data(), n))) return fail();
    buf_.erase(0, n);
  }
  return false;
}

}  // namespace quorlane::server::internal
