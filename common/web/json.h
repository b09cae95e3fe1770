// A compact JSON writer for replies. Keys appear in the order they are
// written; strings are escaped so that the text is safe inside HTML ("<", ">"
// and "&" become \u003c, \u003e, \u0026), invalid UTF-8 bytes become \ufffd,
// integers are exact and doubles use the shortest text that reads back the
// same value (exponent form only below 1e-6 or from 1e21 on; NaN and
// infinities, which JSON cannot carry, are written as null).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's key; must be followed by exactly one value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts an already encoded JSON value as it is.
  JsonWriter& Raw(std::string_view json);

  // Key + value in one call.
  JsonWriter& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const std::string& s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  JsonWriter& Field(std::string_view key, double v) { return Key(key).Double(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendJSONString(std::string& out, std::string_view s);
// Appends the escaped content of `s` without the quotes, for writers that put
// the opening quote into a constant ("\"key\":\"") themselves.
void AppendJSONEscaped(std::string& out, std::string_view s);
// Appends the shortest round-trip text of `v` (null for NaN/inf).
void AppendJSONDouble(std::string& out, double v);

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// bytes there are not one: stray continuation bytes, overlong forms,
// surrogates and values past U+10FFFF are invalid. ASCII bytes give 1.
size_t UTF8SequenceLength(std::string_view s, size_t i);

// An object of string members written in ascending byte order of the keys,
// whatever order they are given in: {"a":"1","b":"2"}.
std::string SortedStringObject(std::vector<std::pair<std::string, std::string>> members);

}  // namespace web
