// The DOM readers: Parse, ParseOrdered and ParseFirst, each the fast reader
// first and nlohmann's parser for whatever it refuses.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace quorlane::base::json {
namespace internal {
namespace {

// Builds the DOM as nlohmann's own handler does (a repeated key keeps its
// first place and its last value), moving strings rather than copying them.
template <class J>
class DomBuilder {
 public:
  bool null() { return value(J(nullptr)); }
  bool boolean(bool v) { return value(J(v)); }
  bool number_integer(int64_t v) { return value(J(v)); }
  bool number_unsigned(uint64_t v) { return value(J(v)); }
  bool number_float(double v, const std::string&) { return value(J(v)); }
  bool string(std::string& v) { return value(J(std::move(v))); }
  bool start_object(size_t) {
    // The container goes into its parent while still empty and is filled in place, so closing it
    // only pops the pointer.
    open_.push_back(put(J(nlohmann::json::value_t::object)));
    return true;
  }
  bool key(std::string& k) {
    // Indexing adds a null member for a new name or finds the existing one, and the next value
    // overwrites it: {"a":1,"a":2} ends with one member, 2. An insertion may move the object's
    // other members, so the pointer serves only for the value that follows.
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    open_.push_back(put(J(nlohmann::json::value_t::array)));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  // Empties the builder, so call it once, after a read that succeeded.
  J Take() { return std::move(root_); }

 private:
  bool value(J&& v) {
    put(std::move(v));
    return true;
  }
  // Where v went: the root, the end of the open array or the member just
  // named.
  J* put(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  J root_;
  // Pointers into root_, outermost container first. Only the innermost one grows, and its children
  // are closed by then, so no pointer here is left dangling.
  std::vector<J*> open_;
  J* member_ = nullptr;
};

}  // namespace

template <class J>
std::optional<J> fastDom(std::string_view text, After after) {
  DomBuilder<J> dom;
  // A refusal can come midway, so the half-built tree is dropped with dom.
  if (!readFast(text, after, dom)) return std::nullopt;
  return dom.Take();
}

template <class J>
base::Result<J> libraryDom(std::string_view text, After after) {
  if (after == After::Anything) {
    J out;
    // With false the handler records an error instead of throwing, hence the is_errored() check
    // below.
    nlohmann::detail::json_sax_dom_parser<J> sax(out, false);
    bool ok = false;
    try {
      // The last false turns off the check for the end of input: "1 x" yields 1.
      ok = J::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok || sax.is_errored()) return base::Fail("invalid JSON");
    return out;
  }
  try {
    return J::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Must precede the broader handler. A number too large for a double, such as 1e309, raises
    // out_of_range instead and gets the message without a position.
    return base::Fail("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return base::Fail("invalid JSON");
  }
}

// The template bodies are in this file, so other files can link only to the instantiations listed
// here.
template std::optional<nlohmann::json> fastDom(std::string_view, After);
template std::optional<nlohmann::ordered_json> fastDom(std::string_view, After);
template base::Result<nlohmann::json> libraryDom(std::string_view, After);
template base::Result<nlohmann::ordered_json> libraryDom(std::string_view, After);

}  // namespace internal

namespace {

template <class J>
base::Result<J> read(std::string_view text, internal::After after) {
  // Refused text is read again from its start, so every error comes from libraryDom.
  if (auto fast = internal::fastDom<J>(text, after)) return std::move(*fast);
  return internal::libraryDom<J>(text, after);
}

}  // namespace

base::Result<nlohmann::json> Parse(std::string_view text) {
  return read<nlohmann::json>(text, internal::After::Nothing);
}

base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return read<nlohmann::ordered_json>(text, internal::After::Nothing);
}

base::Result<nlohmann::json> ParseFirst(std::string_view text) {
  return read<nlohmann::json>(text, internal::After::Anything);
}

}  // namespace quorlane::base::json
