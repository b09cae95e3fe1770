#include "common/layers/answer_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace layers {

namespace json = boost::json;

namespace {

// Builds the value the way Boost.JSON's own parser does, but reads every
// number from its text with std::from_chars: Boost 1.81 reads a double to
// within one unit in the last place only, which would change the shortest
// form written back. Integers keep their exact value (int64, else uint64),
// as the text wrote them; a number no double holds (1e400, 1e-400) becomes
// NaN, which no JSON text can mean, so that writing it back fails.
class AnswerHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  AnswerHandler() { st_.reset(); }
  json::value Release() { return st_.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    // Among repeated keys the one written last is kept.
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    pushNumber(number_);
    number_.clear();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  void pushNumber(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Boost reads "-0" and integers past 64 bits as doubles.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
        st_.push_int64(i);
        return;
      }
    }
    double d = 0;
    auto r = std::from_chars(begin, end, d);
    st_.push_double(r.ec == std::errc() && r.ptr == end ? d
                                                        : std::numeric_limits<double>::quiet_NaN());
  }

  json::value_stack st_;
  std::string number_;  // the parts of a number the parser handed over so far
};

}  // namespace

std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& m : o)
    out.push_back(&m);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return out;
}

std::optional<json::value> ReadJSON(std::string_view text, std::size_t maxDepth) {
  json::parse_options options;       // strict: no comments, no trailing commas, valid UTF-8
  options.max_depth = maxDepth + 1;  // Boost counts the document itself too
  try {
    json::basic_parser<AnswerHandler> parser(options);
    json::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) return std::nullopt;
    return parser.handler().Release();
  } catch (const std::exception&) {  // out of memory, or a value past Boost's limits
    return std::nullopt;
  }
}

bool WriteJSON(web::JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.Null();
      return true;
    case json::kind::bool_:
      w.Bool(v.get_bool());
      return true;
    case json::kind::int64:
      w.Int(v.get_int64());
      return true;
    case json::kind::uint64:
      w.Uint(v.get_uint64());
      return true;
    case json::kind::double_:
      if (std::isnan(v.get_double())) return false;
      w.Double(v.get_double());
      return true;
    case json::kind::string:
      w.String(std::string_view(v.get_string()));
      return true;
    case json::kind::array:
      w.BeginArray();
      for (const json::value& item : v.get_array()) {
        if (!WriteJSON(w, item)) return false;
      }
      w.EndArray();
      return true;
    case json::kind::object: {
      w.BeginObject();
      for (const json::key_value_pair* m : SortedMembers(v.get_object())) {
        w.Key(std::string_view(m->key()));
        if (!WriteJSON(w, m->value())) return false;
      }
      w.EndObject();
      return true;
    }
  }
  return false;
}

velto::expected<AnswerEnvelope, std::string> ReadEnvelope(std::string_view line,
                                                          std::size_t maxDepth) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::optional<json::value> v = ReadJSON(line, maxDepth);
  if (!v) return velto::unexpected(std::string("not JSON"));
  json::object* top = v->if_object();
  if (top == nullptr) return velto::unexpected(std::string("not a JSON object"));
  const json::value* ok = top->if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return velto::unexpected(std::string("no boolean \"ok\""));
  AnswerEnvelope e;
  e.ok = ok->get_bool();
  if (!e.ok) {
    const json::value* kind = top->if_contains("kind");
    if (kind == nullptr || !kind->is_string()) {
      return velto::unexpected(std::string("a failure without a \"kind\""));
    }
    e.kind = std::string_view(kind->get_string());
    if (const json::value* error = top->if_contains("error");
        error != nullptr && error->is_string()) {
      e.error = std::string_view(error->get_string());
    }
  }
  e.top = std::move(*top);
  return e;
}

std::string UnusableAnswer(std::string_view why) {
  return "the layer service gave an unusable answer (" + std::string(why) + ")";
}

}  // namespace layers
