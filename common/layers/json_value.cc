#include "common/layers/json_value.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>

namespace layers {

namespace {

class Reader {
 public:
  Reader(std::string_view s, int maxDepth) : s_(s), maxDepth_(maxDepth) {}

  bool Document(JsonValue* out) {
    space();
    if (!value(out, 0)) return false;
    space();
    return i_ == s_.size();
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool isDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(JsonValue* v, int depth) {
    if (depth > maxDepth_ || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(v, depth);
      case '[':
        return array(v, depth);
      case '"':
        v->kind = JsonValue::Kind::kString;
        return string(&v->text);
      case 't':
        v->kind = JsonValue::Kind::kBool;
        v->flag = true;
        return word("true");
      case 'f':
        v->kind = JsonValue::Kind::kBool;
        return word("false");
      case 'n':
        v->kind = JsonValue::Kind::kNull;
        return word("null");
      default:
        return number(v);
    }
  }

  bool object(JsonValue* v, int depth) {
    v->kind = JsonValue::Kind::kObject;
    ++i_;
    space();
    std::vector<std::string> keys;
    std::vector<JsonValue> values;
    if (at('}')) {
      ++i_;
      return true;
    }
    while (true) {
      space();
      std::string key;
      if (!at('"') || !string(&key)) return false;
      space();
      if (!at(':')) return false;
      ++i_;
      space();
      JsonValue item;
      if (!value(&item, depth + 1)) return false;
      keys.push_back(std::move(key));
      values.push_back(std::move(item));
      space();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at('}')) return false;
      ++i_;
      break;
    }
    // Sorted by key; among repeated keys the one written last is kept.
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (size_t n = 0; n < order.size(); ++n) {
      if (n + 1 < order.size() && keys[order[n]] == keys[order[n + 1]]) continue;
      v->keys.push_back(std::move(keys[order[n]]));
      v->items.push_back(std::move(values[order[n]]));
    }
    return true;
  }

  bool array(JsonValue* v, int depth) {
    v->kind = JsonValue::Kind::kArray;
    ++i_;
    space();
    if (at(']')) {
      ++i_;
      return true;
    }
    while (true) {
      space();
      JsonValue item;
      if (!value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      space();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      ++i_;
      return true;
    }
  }

  bool number(JsonValue* v) {
    size_t start = i_;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (isDigit()) {
      while (isDigit())
        ++i_;
    } else {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!isDigit()) return false;
      while (isDigit())
        ++i_;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!isDigit()) return false;
      while (isDigit())
        ++i_;
    }
    v->kind = JsonValue::Kind::kNumber;
    v->text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool hex4(uint32_t* out) {
    if (s_.size() - i_ < 4) return false;
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      r <<= 4;
      if (c >= '0' && c <= '9') {
        r |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        r |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        r |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *out = r;
    return true;
  }

  static void appendUTF8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  bool string(std::string* out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = web::UTF8SequenceLength(s_, i_);
        if (n == 0) return false;
        out->append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t r = 0;
          if (!hex4(&r)) return false;
          if (r >= 0xDC00 && r <= 0xDFFF) return false;  // a low half alone
          if (r >= 0xD800 && r <= 0xDBFF) {
            uint32_t low = 0;
            if (!word("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUTF8(*out, r);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
  int maxDepth_;
};

bool writeNumber(web::JsonWriter& w, const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    int64_t i = 0;
    if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
      w.Int(i);
      return true;
    }
    uint64_t u = 0;
    if (auto r = std::from_chars(begin, end, u); r.ec == std::errc() && r.ptr == end) {
      w.Uint(u);
      return true;
    }
  }
  double d = 0;
  auto r = std::from_chars(begin, end, d);
  if (r.ec != std::errc() || r.ptr != end) return false;
  w.Double(d);
  return true;
}

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const std::string& k, std::string_view want) { return k < want; });
  if (it == keys.end() || *it != key) return nullptr;
  return &items[static_cast<size_t>(it - keys.begin())];
}

std::optional<JsonValue> ParseJson(std::string_view text, int maxDepth) {
  JsonValue v;
  if (!Reader(text, maxDepth).Document(&v)) return std::nullopt;
  return v;
}

bool WriteJson(web::JsonWriter& w, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      w.Null();
      return true;
    case JsonValue::Kind::kBool:
      w.Bool(v.flag);
      return true;
    case JsonValue::Kind::kNumber:
      return writeNumber(w, v.text);
    case JsonValue::Kind::kString:
      w.String(v.text);
      return true;
    case JsonValue::Kind::kArray:
      w.BeginArray();
      for (const JsonValue& item : v.items) {
        if (!WriteJson(w, item)) return false;
      }
      w.EndArray();
      return true;
    case JsonValue::Kind::kObject:
      w.BeginObject();
      for (size_t i = 0; i < v.keys.size(); ++i) {
        w.Key(v.keys[i]);
        if (!WriteJson(w, v.items[i])) return false;
      }
      w.EndObject();
      return true;
  }
  return false;
}

}  // namespace layers
