// JSON as the layer service's answers carry it, read with Boost.JSON and
// written back the way panel writes its replies: the one reader behind the
// layer client's answers (client.h, disks.h) and panel's nested bodies.
// Pure functions; nothing here throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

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

// Writes `v` as panel writes JSON, object members in ascending byte order of
// their keys. False (with `w` unfinished) for a number no double holds.
bool WriteJSON(web::JsonWriter& w, const boost::json::value& v);

}  // namespace layers
