// Binding a JSON request body onto a record of optional text fields and
// optional lists of texts.
// Pure functions: no I/O, safe to feed arbitrary bytes (fuzzing).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"

namespace web {

struct BindField {
  std::string_view key;                // JSON key, e.g. "mac_address"
  std::string_view name;               // field name for messages, e.g. "MACAddress"
  std::optional<std::string>* target;  // set when the key holds a text; reset by null
  bool required = false;               // must end up present and non-empty
  // A list field instead of a text one (`target` is then null): set when the
  // key holds an array of texts (a null element binds as ""); reset by null.
  std::optional<std::vector<std::string>>* list = nullptr;
};

// Decodes the first JSON value of `body` (anything after it is ignored) into
// `fields` of the record named `record` (e.g. "CreateClientRequest").
// Keys match a field's key exactly, else without regard to letter case;
// unknown keys are ignored and a repeated key's last value wins.
// Failure texts:
//   "EOF" for an empty or blank body; "unexpected EOF" for a cut-off value;
//   "invalid character 'x' looking for beginning of value" (and the other
//   syntax descriptions); "json: cannot unmarshal array into value of type
//   CreateClientRequest" for a non-object; "json: cannot unmarshal number into
//   field CreateClientRequest.hostname of type string" for a wrong kind (for
//   a list field "... of type []string", and "... of type string" for an
//   element that is not a text);
//   otherwise one line per broken required field, in field order, joined by
//   "\n": "Key: 'CreateClientRequest.MACAddress' Error:Field validation for
//   'MACAddress' failed on the 'required' tag".
// A null body value binds nothing (then only the required rule can fail).
velto::Status BindJSON(std::string_view body, std::string_view record,
                       std::span<const BindField> fields);

}  // namespace web
