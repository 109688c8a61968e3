#pragma once

// Records written as they are read, for lists too large to build as a value
// tree first: the compact wire form of base::json::Encode, token by token,
// onto a string the caller sends and empties as it likes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorlane::base::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  // A member's key; its value follows.
  void Key(std::string_view key) {
    comma();
    AppendQuoted(out_, key);
    out_.push_back(':');
    afterKey_ = true;
  }
  void String(std::string_view s) {
    comma();
    AppendQuoted(out_, s);
  }
  void Double(double d) {
    comma();
    AppendDouble(out_, d);
  }
  void Int(int64_t n) {
    comma();
    out_ += std::to_string(n);
  }
  void Bool(bool b) {
    comma();
    out_ += b ? "true" : "false";
  }
  void Null() {
    comma();
    out_ += "null";
  }
  // A value already in the wire form (Encode's output).
  void Raw(std::string_view encoded) {
    comma();
    out_.append(encoded);
  }

 private:
  // Before a value: a comma unless it is the first of its list or object,
  // or the value of the key just written.
  void comma() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
  }
  void open(char c) {
    comma();
    out_.push_back(c);
    first_.push_back(true);
  }
  void close(char c) {
    out_.push_back(c);
    first_.pop_back();
  }

  std::string& out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace quorlane::base::json
