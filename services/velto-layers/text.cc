// Character classes and quoting for the layer service's texts.
#include "services/velto-layers/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace veltolayers {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kNotPrintable[] = {
#include "services/velto-layers/printable_table.inc"
};

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return true;
  if (cp > 0x10ffff) return false;
  // The last range whose first code point is at most cp.
  const Range* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return cp > it->last;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

size_t DecodeUTF8(std::string_view text, size_t at, char32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(at + i);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool IsValidUTF8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    size_t n = DecodeUTF8(text, at, cp);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(text, i, cp);
    if (n == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    if (IsPrintable(cp)) {
      out.append(text.substr(i, n));
    } else {
      out.push_back('?');
    }
    i += n;
  }
  return out;
}

std::string FirstCharacters(std::string_view text, size_t count) {
  size_t i = 0;
  for (; i < text.size() && count > 0; --count) {
    char32_t cp;
    size_t n = DecodeUTF8(text, i, cp);
    i += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, i));
}

std::string QuoteValue(std::string_view text) {
  bool single = text.find('\'') != std::string_view::npos;
  bool dbl = text.find('"') != std::string_view::npos;
  char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (IsPrintable(cp)) {
      out.append(text.substr(i, n));
    } else if (cp < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
  out.push_back(quote);
  return out;
}

std::string ShowArgument(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace veltolayers
