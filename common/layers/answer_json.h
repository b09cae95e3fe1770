// JSON as the layer service's answers carry it, read with Boost.JSON and
// written back the way panel writes its replies: the one reader behind the
// layer client's answers (client.h, disks.h) and panel's nested bodies.
// Pure functions; nothing here throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/lib/expected.h"
#include "common/web/json.h"

namespace layers {

// The document `text` holds, or nullopt when it is not one strict JSON text
// (RFC 8259, valid UTF-8, white space only around it) nested no deeper than
// `maxDepth` objects and arrays inside the document. Numbers are read from
// their text exactly: integers as int64 (else uint64), others as the nearest
// double; a number no double holds (1e400) reads as NaN, which WriteJSON
// refuses. Among repeated keys the one written last is kept.
std::optional<boost::json::value> ReadJSON(std::string_view text, std::size_t maxDepth);

// An object's members in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& o);

// What every answer line of the layer service has: its object, and "ok"
// with a failure's "kind" and "error" (a missing or non-text error reads as "").
struct AnswerEnvelope {
  boost::json::object top;
  bool ok = false;
  std::string kind, error;  // failures
};

// The envelope of one answer line (its "\n" may be present), or why the line
// is no answer: "not JSON", "not a JSON object", "no boolean \"ok\"", "a
// failure without a \"kind\"".
velto::expected<AnswerEnvelope, std::string> ReadEnvelope(std::string_view line,
                                                          std::size_t maxDepth);

// What a socket client says of a line that is no answer: "the layer service
// gave an unusable answer (<why>)".
std::string UnusableAnswer(std::string_view why);

// Writes `v` as panel writes JSON, object members in ascending byte order of
// their keys. False (with `w` unfinished) for a number no double holds.
bool WriteJSON(web::JsonWriter& w, const boost::json::value& v);

}  // namespace layers
