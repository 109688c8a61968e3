#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::base {

// A double-quoted, escaped form of s, as "%q" writes it: "a\"b\n", with
// control and invalid bytes escaped (\x00, \u00ad) and printable UTF-8 kept.
std::string QuoteText(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into cp and returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// Whether every byte of s belongs to a valid UTF-8 sequence.
bool IsValidUTF8(std::string_view s);

// The whole text as a base-10 integer with an optional sign; blanks, other
// characters and values outside int64 give no number.
std::optional<int64_t> ParseInt64(std::string_view s);

// Whether s is one or more ASCII digits and nothing else.
bool AllDigits(std::string_view s);

// Lower-case hex of every byte: "\x01\xab" becomes "01ab".
std::string LowerHex(std::string_view bytes);

// text with every occurrence of each secret replaced by "[redacted]", for
// texts that carry an outside answer. Secrets shorter than 8 bytes are left
// alone: they could be any word of the text.
std::string RedactSecrets(std::string text, const std::vector<std::string_view>& secrets);

// Calls f with each line of text, line feed left out; a last line without
// one counts too, an empty text has none.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

// s as one POSIX shell word in single quotes, each ' inside written as '\''
// (close, escaped quote, reopen); "" gives ''.
std::string ShellQuote(std::string_view s);

// s unchanged when it is non-empty and every byte is one of A-Za-z0-9/._+-
// (nothing a shell would read specially), else ShellQuote(s).
std::string ShellWord(std::string_view s);

}  // namespace quorlane::base
