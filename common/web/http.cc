#include "common/web/http.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/web/json.h"

namespace web {

namespace {

// ASCII case folding (header names are ASCII; the C locale's tolower costs a
// call per byte on every header lookup).
char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || lowerASCII(x) == lowerASCII(y);
         });
}

}  // namespace

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const HeaderField& h) { return equalFold(h.name, name); });
  if (it == headers.end()) {
    headers.push_back({std::string(name), std::string(value)});
    return;
  }
  it->value = std::string(value);
  headers.erase(std::remove_if(it + 1, headers.end(),
                               [&](const HeaderField& h) { return equalFold(h.name, name); }),
                headers.end());
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const HeaderField& h) { return equalFold(h.name, name); });
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Response::JSON(int code, std::string jsonText) {
  status = code;
  SetHeader("Content-Type", kJSONContentType);
  body = std::move(jsonText);
  file.reset();
}

void Response::Error(int code, std::string_view text) {
  std::string out = "{\"error\":";
  AppendJSONString(out, text);
  out += '}';
  JSON(code, std::move(out));
}

void Response::Text(int code, std::string text) {
  status = code;
  SetHeader("Content-Type", kTextContentType);
  body = std::move(text);
  file.reset();
}

}  // namespace web
