// A small streaming JSON writer for state files and payloads: two-space indentation (or
// compact), fields in the order written, '<', '>' and '&' escaped as \u003c, \u003e, \u0026,
// floats in their shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

class JSONWriter {
 public:
  // indent 0 writes compact JSON; otherwise each nesting level is indented by `indent` spaces.
  explicit JSONWriter(int indent = 2) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);  // inside an object, before each value
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back. NaN and infinities have no JSON form: they are written as
  // null and remembered, so that a state file is never saved with a value silently lost.
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Appends already-encoded JSON as one value.
  void Raw(std::string_view json);

  // The first value that JSON cannot hold ("json: unsupported value: NaN"), or success.
  Error Err() const;

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  int indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::string unsupported_;  // text of the first NaN or infinity written, empty when none
};

// Appends s as a JSON string literal (with quotes) using the escapes above. Control bytes
// become \u00XX (\n, \r, \t, \" and \\ keep their short forms) and every byte that is not
// part of valid UTF-8 becomes \ufffd, so any text, also one cut inside a character, gives
// valid JSON. Hand-built payloads ("{\"table\":%q,...}") quote their texts with this.
void AppendJSONString(std::string& out, std::string_view s);
// The same as a new string.
std::string JSONQuote(std::string_view s);

}  // namespace vorn
