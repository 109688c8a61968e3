// The strict reader: ParseStrict and the Strict tree it builds, the fast
// reader first and nlohmann's parser for whatever it refuses.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace quorlane::base::json {
namespace {

// Builds a Strict tree from the parser's events; refuses a repeated key.
class StrictBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Strict{}); }
  bool boolean(bool v) override {
    Strict s;
    s.kind = Strict::Kind::Bool;
    s.boolean = v;
    return put(std::move(s));
  }
  bool number_integer(number_integer_t v) override {
    Strict s;
    s.kind = Strict::Kind::Integer;
    s.integer = v;
    // Integers fill number too, so AsDouble can read one field for all three numeric kinds; past
    // 2^53 the double may be rounded while integer stays exact.
    s.number = double(v);
    return put(std::move(s));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Strict s;
    s.kind = Strict::Kind::Unsigned;
    s.unsignedInteger = v;
    s.number = double(v);
    return put(std::move(s));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Strict s;
    s.kind = Strict::Kind::Float;
    s.number = v;
    return put(std::move(s));
  }
  bool string(string_t& v) override {
    Strict s;
    s.kind = Strict::Kind::String;
    s.text = std::move(v);
    return put(std::move(s));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Strict s;
    s.kind = Strict::Kind::Object;
    // An open container stays on this stack while its contents arrive and joins its parent only in
    // close().
    open_.push_back({std::move(s), {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& top = open_.back();
    // The check must come before k is moved from. Returning false stops the parse, and duplicate_
    // lets libraryStrict tell this refusal from a syntax error.
    if (seen(top, k)) {
      duplicate_ = true;
      return false;
    }
    // Kept in the object's own frame, so it survives a nested container being read on top of it
    // until put() uses it.
    top.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Strict s;
    s.kind = Strict::Kind::Array;
    open_.push_back({std::move(s), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool duplicate() const { return duplicate_; }
  std::optional<Strict> take() { return std::move(root_); }

 private:
  struct Open {
    Strict value;
    std::string key;                        // of the member being read, for objects
    std::unordered_set<std::string> names;  // every name so far, once there are many
  };

  // Whether the object already has a member of that name. Past a few members
  // a set takes over from the walk: an object of many would take quadratic
  // time.
  static bool seen(Open& o, const std::string& name) {
    constexpr size_t kWalkLimit = 16;
    const auto& members = o.value.members;
    if (members.size() < kWalkLimit) {
      return std::any_of(members.begin(), members.end(),
                         [&](const auto& m) { return m.first == name; });
    }
    // Filled once, when the 17th key arrives with 16 members read; from then on the insert below
    // adds each new name, so the set keeps up with members.
    if (o.names.empty())
      for (const auto& m : members) o.names.insert(m.first);
    // insert() reports false for a name already there, so one lookup both tests and records it.
    return !o.names.insert(name).second;
  }

  bool put(Strict v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& top = open_.back();
    if (top.value.kind == Strict::Kind::Array)
      top.value.items.push_back(std::move(v));
    else
      top.value.members.emplace_back(std::move(top.key), std::move(v));
    return true;
  }
  bool close() {
    // The value has to leave the frame before pop_back() destroys it, and the frame has to go
    // before put(), which would otherwise aim at the closing container and not at its parent. For
    // {"a":[1]} the finished list lands in the object under "a".
    Strict done = std::move(open_.back().value);
    open_.pop_back();
    return put(std::move(done));
  }

  std::vector<Open> open_;
  std::optional<Strict> root_;
  bool duplicate_ = false;
};

}  // namespace

const Strict* Strict::Find(std::string_view key) const {
  // The pointer leads into members and lasts only as long as they stay unchanged.
  for (const auto& [name, v] : members)
    if (name == key) return &v;
  return nullptr;
}

std::optional<double> Strict::AsDouble() const {
  if (kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float) return number;
  return std::nullopt;
}

std::optional<int64_t> Strict::AsInt64() const {
  if (kind == Kind::Integer) return integer;
  // 9223372036854775807 still fits; one more gives nothing rather than wrapping to a negative
  // number.
  if (kind == Kind::Unsigned && unsignedInteger <= uint64_t(INT64_MAX))
    return int64_t(unsignedInteger);
  return std::nullopt;
}

std::optional<uint64_t> Strict::AsUint64() const {
  if (kind == Kind::Unsigned) return unsignedInteger;
  return std::nullopt;
}

std::optional<bool> Strict::AsBool() const {
  if (kind == Kind::Bool) return boolean;
  return std::nullopt;
}

const std::string* Strict::AsText() const {
  return kind == Kind::String ? &text : nullptr;
}

namespace internal {

std::optional<Strict> fastStrict(std::string_view text) {
  StrictBuilder fast;
  // A refusal drops the half-built tree together with its duplicate flag; libraryStrict starts
  // over and finds the reason.
  if (!readFast(text, After::Nothing, fast)) return std::nullopt;
  return fast.take();
}

base::Result<Strict> libraryStrict(std::string_view text) {
  StrictBuilder sax;
  bool ok = false;
  try {
    // The last argument makes the parser demand the end of the text after the value, so {"a":1} x
    // fails.
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // Asked first, because a repeated key makes sax_parse return false as well and would otherwise
  // get the general message.
  if (sax.duplicate()) return base::Fail("invalid JSON: a key occurs twice in one object");
  auto root = sax.take();
  if (!ok || !root) return base::Fail("invalid JSON");
  return std::move(*root);
}

}  // namespace internal

base::Result<Strict> ParseStrict(std::string_view text) {
  if (auto fast = internal::fastStrict(text)) return std::move(*fast);
  return internal::libraryStrict(text);
}

}  // namespace quorlane::base::json
