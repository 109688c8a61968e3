#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/text.hpp"

namespace quorlane::base::json {
namespace {

// Printable ASCII that is written as it is.
bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes go in one append: byte-wise appends dominate the
    // cost of long texts (a task prompt, a transcript).
    size_t run = i;
    while (run < s.size() && isPlain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t n = DecodeRune(s, i, cp);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      // U+2028 and U+2029 break JavaScript string literals.
      if (seq == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (seq == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += LowerHex(s.substr(i, 1));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // 1e-07 -> 1e-7, as JavaScript writes it.
    auto e = text.find('e');
    std::string mant(text.substr(0, e));
    std::string_view exp = text.substr(e + 1);
    char sign = exp[0];
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += mant;
    out.push_back('e');
    out.push_back(sign);
    out.append(exp);
    return;
  }
  if (text == "-0") text = "0";
  out.append(text);
}

// indent < 0 writes the compact form; otherwise each nested element goes on
// its own line, `indent` spaces per level (depth counts the levels so far).
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      writeDouble(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent >= 0 && !first) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(depth + 1);
        writeString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0 && !first) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

constexpr int kCompact = -1;
constexpr int kIndentWidth = 2;

bool isEmpty(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return !v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float:
      return v.get<double>() == 0;
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

}  // namespace

std::string Encode(const nlohmann::ordered_json& v) {
  std::string out;
  write(out, v, kCompact, 0);
  return out;
}

std::string Encode(const nlohmann::json& v) {
  std::string out;
  write(out, v, kCompact, 0);
  return out;
}

std::string EncodeIndented(const nlohmann::ordered_json& v) {
  std::string out;
  write(out, v, kIndentWidth, 0);
  return out;
}

std::string EncodeIndented(const nlohmann::json& v) {
  std::string out;
  write(out, v, kIndentWidth, 0);
  return out;
}

std::string EncodeBody(const nlohmann::ordered_json& v) {
  return Encode(v) + "\n";
}
std::string EncodeBody(const nlohmann::json& v) {
  return Encode(v) + "\n";
}

std::string Quote(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

namespace {

template <class J>
base::Result<J> parseAs(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return base::Fail("invalid JSON");
  }
}

}  // namespace

base::Result<nlohmann::json> Parse(std::string_view text) {
  return parseAs<nlohmann::json>(text);
}

base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return parseAs<nlohmann::ordered_json>(text);
}

base::Result<nlohmann::json> ParseFirst(std::string_view text) {
  nlohmann::json out;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(out, false);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.is_errored()) return base::Fail("invalid JSON");
  return out;
}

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
    open_.push_back({std::move(s), {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& top = open_.back().value;
    for (const auto& [name, _] : top.members)
      if (name == k) {
        duplicate_ = true;
        return false;
      }
    open_.back().key = std::move(k);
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
    std::string key;  // of the member being read, for objects
  };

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

base::Result<Strict> ParseStrict(std::string_view text) {
  StrictBuilder sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (sax.duplicate()) return base::Fail("invalid JSON: a key occurs twice in one object");
  auto root = sax.take();
  if (!ok || !root) return base::Fail("invalid JSON");
  return std::move(*root);
}

void PutOmitEmpty(Value& o, const char* key, Value value) {
  if (!isEmpty(value)) o[key] = std::move(value);
}

}  // namespace quorlane::base::json
