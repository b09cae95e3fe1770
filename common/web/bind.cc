#include "common/web/bind.h"

#include <vector>

#include "common/web/json.h"

namespace web {

namespace {

constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t r) {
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

constexpr uint32_t kReplacement = 0xFFFD;

// The character in a decoder message: 'x', '\'' and '"' as such, control
// bytes as escapes.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        appendUTF8(s, c);  // the byte shown as the Latin-1 character it would be
      }
  }
  return s + "'";
}

// Folds a key for the case-insensitive match: ASCII lower case, and the few
// non-ASCII letters whose case folding lands on an ASCII letter.
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(k[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (k.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else if (k.substr(i, 2) == "\xC4\xB0" || k.substr(i, 2) == "\xC4\xB1") {  // dotted/dotless I
      out += 'i';
      i += 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Errors: a syntax fault yields its description; the scan stops at the first.
  std::string error;
  size_t pos = 0;

  bool atEnd() const { return pos >= s_.size(); }
  char peek() const { return s_[pos]; }
  void skipSpace() {
    while (pos < s_.size() && isSpace(s_[pos]))
      ++pos;
  }
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool unexpectedEOF() { return fail("unexpected EOF"); }
  bool badChar(std::string_view context) {
    return fail("invalid character " + quoteChar(static_cast<unsigned char>(s_[pos])) + " " +
                std::string(context));
  }

  // At '"': decodes the string into *out (may be null to skip).
  bool string(std::string* out) {
    ++pos;
    std::string tmp;
    std::string& o = out ? *out : tmp;
    o.clear();
    while (true) {
      if (atEnd()) return unexpectedEOF();
      unsigned char c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return badChar("in string literal");
      if (c == '\\') {
        ++pos;
        if (atEnd()) return unexpectedEOF();
        char e = s_[pos];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            o += e;
            ++pos;
            continue;
          case 'b':
            o += '\b';
            ++pos;
            continue;
          case 'f':
            o += '\f';
            ++pos;
            continue;
          case 'n':
            o += '\n';
            ++pos;
            continue;
          case 'r':
            o += '\r';
            ++pos;
            continue;
          case 't':
            o += '\t';
            ++pos;
            continue;
          case 'u': {
            ++pos;
            uint32_t r = 0;
            if (!hex4(&r)) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs only with an immediately following low one.
              uint32_t lo = 0;
              size_t save = pos;
              if (s_.substr(pos, 2) == "\\u") {
                pos += 2;
                if (!hex4(&lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  appendUTF8(o, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                  continue;
                }
                pos = save;
              }
              appendUTF8(o, kReplacement);
              continue;
            }
            appendUTF8(o, (r >= 0xDC00 && r < 0xE000) ? kReplacement : r);
            continue;
          }
          default:
            return badChar("in string escape code");
        }
      }
      if (c < 0x80) {
        o += static_cast<char>(c);
        ++pos;
        continue;
      }
      size_t n = UTF8SequenceLength(s_, pos);
      if (n == 0) {
        appendUTF8(o, kReplacement);
        ++pos;
      } else {
        o.append(s_.substr(pos, n));
        pos += n;
      }
    }
  }

  bool hex4(uint32_t* r) {
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return unexpectedEOF();
      int h = hexValue(s_[pos]);
      if (h < 0) return badChar("in \\u hexadecimal character escape");
      *r = (*r << 4) | static_cast<uint32_t>(h);
      ++pos;
    }
    return true;
  }

  // At '-' or a digit.
  bool number() {
    if (s_[pos] == '-') {
      ++pos;
      if (atEnd()) return unexpectedEOF();
      if (!isDigit(s_[pos])) return badChar("in numeric literal");
    }
    if (s_[pos] == '0') {
      ++pos;
    } else {
      while (!atEnd() && isDigit(s_[pos]))
        ++pos;
    }
    if (!atEnd() && s_[pos] == '.') {
      ++pos;
      if (atEnd()) return unexpectedEOF();
      if (!isDigit(s_[pos])) return badChar("after decimal point in numeric literal");
      while (!atEnd() && isDigit(s_[pos]))
        ++pos;
    }
    if (!atEnd() && (s_[pos] == 'e' || s_[pos] == 'E')) {
      ++pos;
      if (!atEnd() && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
      if (atEnd()) return unexpectedEOF();
      if (!isDigit(s_[pos])) return badChar("in exponent of numeric literal");
      while (!atEnd() && isDigit(s_[pos]))
        ++pos;
    }
    return true;
  }

  // At 't', 'f' or 'n'.
  bool literal() {
    std::string_view word = s_[pos] == 't' ? "true" : s_[pos] == 'f' ? "false" : "null";
    ++pos;
    for (size_t i = 1; i < word.size(); ++i) {
      if (atEnd()) return unexpectedEOF();
      if (s_[pos] != word[i]) {
        return badChar("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
      ++pos;
    }
    return true;
  }

 private:
  std::string_view s_;
};

// JSON kind of a value by its first character, as decoder messages name it.
std::string_view kindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace

velto::Status BindJSON(std::string_view body, std::string_view record,
                       std::span<const BindField> fields) {
  Scanner sc(body);
  sc.skipSpace();
  if (sc.atEnd()) return velto::Fail("EOF");

  std::vector<std::optional<std::string>> values(fields.size());
  std::vector<std::optional<std::vector<std::string>>> lists(fields.size());
  std::vector<std::string> folded;
  for (const auto& f : fields)
    folded.push_back(foldKey(f.key));
  std::string typeError;
  std::string_view topKind = kindOf(sc.peek());

  enum class Frame : char { kObject, kArray };
  std::vector<Frame> stack;
  std::string key;
  int member = -1;  // field of the top-level member being read, -1 for none
  int open = -1;    // list field whose array is being read (stack depth 2), -1 for none
  auto typeFault = [&](char c, size_t field, std::string_view type) {
    if (typeError.empty()) {
      typeError = "json: cannot unmarshal " + std::string(kindOf(c)) + " into field " +
                  std::string(record) + "." + std::string(fields[field].key) + " of type " +
                  std::string(type);
    }
  };

  enum class State { kValue, kObjectFirst, kObjectKey, kColon, kArrayFirst, kAfterValue };
  State state = State::kValue;
  bool ok = true;
  while (ok) {
    if (state == State::kAfterValue) {
      if (stack.empty()) break;  // the first value is complete; the rest is not examined
      sc.skipSpace();
      if (sc.atEnd()) {
        ok = sc.unexpectedEOF();
        break;
      }
      char c = sc.peek();
      if (stack.back() == Frame::kObject) {
        if (c == ',') {
          ++sc.pos;
          state = State::kObjectKey;
        } else if (c == '}') {
          ++sc.pos;
          stack.pop_back();
          if (stack.size() < 2) open = -1;
        } else {
          ok = sc.badChar("after object key:value pair");
        }
      } else {
        if (c == ',') {
          ++sc.pos;
          state = State::kValue;
        } else if (c == ']') {
          ++sc.pos;
          stack.pop_back();
          if (stack.size() < 2) open = -1;
        } else {
          ok = sc.badChar("after array element");
        }
      }
      continue;
    }
    sc.skipSpace();
    if (sc.atEnd()) {
      ok = sc.unexpectedEOF();
      break;
    }
    char c = sc.peek();
    switch (state) {
      case State::kObjectFirst:
        if (c == '}') {
          ++sc.pos;
          stack.pop_back();
          if (stack.size() < 2) open = -1;
          state = State::kAfterValue;
          break;
        }
        [[fallthrough]];
      case State::kObjectKey:
        if (c != '"') {
          ok = sc.badChar("looking for beginning of object key string");
          break;
        }
        if (stack.size() == 1) {
          ok = sc.string(&key);
          member = -1;
          for (size_t i = 0; ok && i < fields.size() && member < 0; ++i) {
            if (fields[i].key == key) member = static_cast<int>(i);
          }
          if (ok && member < 0) {
            std::string f = foldKey(key);
            for (size_t i = 0; i < fields.size() && member < 0; ++i) {
              if (folded[i] == f) member = static_cast<int>(i);
            }
          }
        } else {
          ok = sc.string(nullptr);
        }
        state = State::kColon;
        break;
      case State::kColon:
        if (c != ':') {
          ok = sc.badChar("after object key");
          break;
        }
        ++sc.pos;
        state = State::kValue;
        break;
      case State::kArrayFirst:
        if (c == ']') {
          ++sc.pos;
          stack.pop_back();
          if (stack.size() < 2) open = -1;
          state = State::kAfterValue;
          break;
        }
        [[fallthrough]];
      case State::kValue: {
        bool topMember = stack.size() == 1 && stack.back() == Frame::kObject && member >= 0;
        int target = topMember ? member : -1;
        member = -1;
        // A type fault is only recorded here: a syntax fault, if any, wins later.
        int listTarget = -1;  // a list field's own value
        int element = -1;     // an element of an open list field's array
        if (target >= 0 && fields[static_cast<size_t>(target)].list != nullptr) {
          listTarget = target;
          target = -1;
          if (c != '[' && c != 'n') typeFault(c, static_cast<size_t>(listTarget), "[]string");
        } else if (open >= 0 && stack.size() == 2 && stack.back() == Frame::kArray) {
          element = open;
          if (c != '"' && c != 'n') typeFault(c, static_cast<size_t>(element), "string");
        } else if (target >= 0 && c != '"' && c != 'n') {
          typeFault(c, static_cast<size_t>(target), "string");
        }
        if (c == '{' || c == '[') {
          ++sc.pos;
          stack.push_back(c == '{' ? Frame::kObject : Frame::kArray);
          if (stack.size() > kMaxDepth) {
            ok = sc.fail("exceeded max depth");
            break;
          }
          if (listTarget >= 0 && c == '[') {
            lists[static_cast<size_t>(listTarget)].emplace();  // a repeated key starts afresh
            open = listTarget;
          }
          state = c == '{' ? State::kObjectFirst : State::kArrayFirst;
          break;
        }
        if (c == '"') {
          std::string text;
          ok = sc.string(target >= 0 || element >= 0 ? &text : nullptr);
          if (ok && target >= 0) values[static_cast<size_t>(target)] = std::move(text);
          if (ok && element >= 0) lists[static_cast<size_t>(element)]->push_back(std::move(text));
        } else if (c == '-' || isDigit(c)) {
          ok = sc.number();
        } else if (c == 't' || c == 'f' || c == 'n') {
          ok = sc.literal();
          if (ok && c == 'n' && target >= 0) values[static_cast<size_t>(target)].reset();
          if (ok && c == 'n' && listTarget >= 0) lists[static_cast<size_t>(listTarget)].reset();
          if (ok && c == 'n' && element >= 0) lists[static_cast<size_t>(element)]->emplace_back();
        } else {
          ok = sc.badChar("looking for beginning of value");
        }
        state = State::kAfterValue;
        break;
      }
      case State::kAfterValue:
        break;
    }
  }
  if (!ok) return velto::Fail(sc.error);
  if (topKind != "object" && topKind != "null") {
    return velto::Fail("json: cannot unmarshal " + std::string(topKind) + " into value of type " +
                       std::string(record));
  }
  if (!typeError.empty()) return velto::Fail(typeError);

  std::string missing;
  for (size_t i = 0; i < fields.size(); ++i) {
    bool absent = fields[i].list != nullptr ? !lists[i] || lists[i]->empty()
                                            : !values[i] || values[i]->empty();
    if (fields[i].required && absent) {
      if (!missing.empty()) missing += '\n';
      missing += "Key: '" + std::string(record) + "." + std::string(fields[i].name) +
                 "' Error:Field validation for '" + std::string(fields[i].name) +
                 "' failed on the 'required' tag";
    }
  }
  if (!missing.empty()) return velto::Fail(missing);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].list != nullptr) {
      *fields[i].list = std::move(lists[i]);
    } else {
      *fields[i].target = std::move(values[i]);
    }
  }
  return {};
}

}  // namespace web
