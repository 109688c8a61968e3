#pragma once

// Multipart bodies read as they arrive: part headers and data are handed on
// chunk by chunk, so a part of any size never has to be held whole.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlane::server::internal {

// A media type's parameters, names in lower case, in their order.
using MediaParams = std::vector<std::pair<std::string, std::string>>;

// "type/subtype; name=value; name="quoted"": the lower-case type and its
// parameters; none when it does not parse.
std::optional<std::pair<std::string, MediaParams>> parseMediaType(std::string_view v);

// The first value of the parameter name; none when absent.
std::optional<std::string> mediaParam(const MediaParams& params, std::string_view name);

struct PartHeader {
  std::string Name;                     // the disposition's form field name, "" when none
  std::optional<std::string> FileName;  // the disposition's file name, none when none
  std::string ContentType;              // as sent, "" when absent
};

class MultipartReader {
 public:
  // A part begins; false stops the reading.
  std::function<bool(const PartHeader&)> OnPart;
  // The next bytes of the current part; false stops the reading.
  std::function<bool(std::string_view)> OnData;
  // The current part is complete (its closing delimiter came).
  std::function<void()> OnPartEnd;

  explicit MultipartReader(std::string boundary);

  // The next bytes of the body. False once the body cannot be a multipart
  // body with this boundary or a callback stopped it; nothing is read after.
  bool Feed(std::string_view chunk);
  // Whether the closing delimiter has come; what follows it is ignored.
  bool Done() const { return state_ == State::Epilogue; }
  // Whether reading failed (malformed, or stopped by a callback).
  bool Failed() const { return state_ == State::Failed; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue, Failed };

  bool step();
  bool preamble();
  bool afterDelimiter();
  bool headers();
  bool data();
  bool fail();

  std::string delimiter_;  // "--" + boundary
  State state_ = State::Preamble;
  std::string buf_;        // bytes not yet consumed
  bool lineStart_ = true;  // the preamble's next byte begins a line
  PartHeader part_;
};

}  // namespace quorlane::server::internal
