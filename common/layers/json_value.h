// A small strict JSON reader for the layer service's answers, and the writer
// that passes a value on the way panel writes JSON. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/json.h"

namespace layers {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool flag = false;              // kBool
  std::string text;               // kString: the decoded text; kNumber: the number as written
  std::vector<JsonValue> items;   // kArray: the elements; kObject: the values
  std::vector<std::string> keys;  // kObject: ascending byte order, each once (the last
                                  // of repeated keys wins), items[i] belongs to keys[i]

  // The member `key` of an object, or nullptr.
  const JsonValue* Find(std::string_view key) const;
};

// Parses one JSON document (RFC 8259: no comments, no trailing commas, valid
// UTF-8, paired surrogates, white space only around it). Nesting deeper than
// `maxDepth` is refused. nullopt for anything else.
std::optional<JsonValue> ParseJson(std::string_view text, int maxDepth);

// Writes `v`: integers exactly, other numbers in their shortest form, texts
// escaped as JsonWriter does. False (with `w` unfinished) for a number JSON
// allows but no double holds, such as 1e400.
bool WriteJson(web::JsonWriter& w, const JsonValue& v);

}  // namespace layers
