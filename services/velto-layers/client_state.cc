// client.json: the checks that tell a client's state, the record, the
// file's text, and loading and saving through directory descriptors.
#include "services/velto-layers/client_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "common/lib/log.h"
#include "services/velto-layers/layer_files.h"

namespace layers {

namespace json = boost::json;
using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;

namespace {

// A whole number as the file's first writer counted one: true and false too.
bool isInt(const json::value& v) {
  return v.is_int64() || v.is_uint64() || v.is_bool();
}

int64_t toInt(const json::value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_uint64()) return static_cast<int64_t>(v.as_uint64());
  return v.as_int64();
}

// --- the file's text ----------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence (Boost.JSON strings from the parser are
    // valid UTF-8; a stray byte is written as itself escaped).
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xf0) {
      len = 4, cp = c & 0x07;
    } else if (c >= 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xc0) {
      len = 2, cp = c & 0x1f;
    }
    if (i + len > s.size()) len = 1, cp = c;
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
  }
  out += '"';
}

void writeDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "null";  // no reader here makes one
  } else if (std::isinf(d)) {
    // A number too large for a double ("1e400") reads as infinite; written
    // so that every reader takes it for the same again.
    out += d > 0 ? "1e999" : "-1e999";
  } else {
    // The shortest digits that read back as `d`, laid out as the file's first
    // writer did: positional for exponents from -4 to 15, else "1e+20".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
    size_t e = sci.find('e');
    if (e == std::string_view::npos) {
      out += fmt::format("{}", d);
      return;
    }
    bool negative = sci.starts_with('-');
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
      if (c != '.') digits += c;
    }
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (negative) out += '-';
    if (exp >= -4 && exp < 16) {
      if (exp < 0) {
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
      } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
               digits.substr(static_cast<size_t>(exp) + 1);
      }
    } else {
      out += digits.substr(0, 1);
      if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
      }
      out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    }
  }
}

void writeValue(std::string& out, const json::value& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d), ' ');
  };
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.as_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.as_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.as_uint64());
      break;
    case json::kind::double_:
      writeDouble(out, v.as_double());
      break;
    case json::kind::string:
      writeString(out, v.as_string());
      break;
    case json::kind::array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        writeValue(out, a[i], depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : o)
        members.push_back(&kv);
      // Byte order of UTF-8 is code point order.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        writeString(out, members[i]->key());
        out += ": ";
        writeValue(out, members[i]->value(), depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

json::value layerValue(const LayerRecord& layer) {
  json::object o = layer.extra;
  o["image"] = layer.image;
  o["identity"] = layer.identity;
  // A layer whose making time is not known has none written: every reader
  // takes a missing one for unknown, but a null for no state.
  if (layer.createdAt) o["created_at"] = *layer.createdAt;
  if (layer.resetAt) {
    o["reset_at"] = *layer.resetAt;
  } else {
    o["reset_at"] = nullptr;
  }
  o["fresh_size"] = layer.freshSize;
  return o;
}

Result<std::string> readState(int dirFd) {
  Fd fd(::openat(dirFd, std::string(kStateFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Error(StrError(errno), errno));
  std::string data;
  char buf[65536];
  while (data.size() < kMaxStateFile) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxStateFile - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(StrError(errno), errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::optional<std::string> StateProblem(const json::value& data) {
  if (!data.is_object()) return "not an object";
  const json::object& o = data.as_object();
  if (const json::value* p = o.if_contains("policy")) {
    if (!p->is_null() &&
        !(p->is_string() && (p->as_string() == "keep" || p->as_string() == "reset"))) {
      return "policy";
    }
  }
  if (const json::value* l = o.if_contains("layer"); l != nullptr && !l->is_null()) {
    if (!l->is_object()) return "layer";
    const json::object& layer = l->as_object();
    const json::value* image = layer.if_contains("image");
    const json::value* identity = layer.if_contains("identity");
    if (image == nullptr || !image->is_string() || identity == nullptr || !identity->is_array()) {
      return "layer";
    }
    for (const char* key : {"created_at", "fresh_size"}) {
      const json::value* v = layer.if_contains(key);
      if (v != nullptr && !isInt(*v)) return "layer";
    }
    const json::value* reset = layer.if_contains("reset_at");
    if (reset != nullptr && !reset->is_null() && !isInt(*reset)) return "layer";
  }
  if (const json::value* s = o.if_contains("served"); s != nullptr && !s->is_bool())
    return "served";
  return std::nullopt;
}

ClientRecord RecordFromState(const json::object& data) {
  ClientRecord r;
  if (const json::value* p = data.if_contains("policy"); p != nullptr && p->is_string()) {
    r.policy = std::string(p->as_string());
  }
  if (const json::value* l = data.if_contains("layer"); l != nullptr && l->is_object()) {
    LayerRecord layer;
    for (const auto& kv : l->as_object()) {
      std::string_view key = kv.key();
      const json::value& v = kv.value();
      if (key == "image") {
        layer.image = std::string(v.as_string());
      } else if (key == "identity") {
        layer.identity = v.as_array();
      } else if (key == "created_at") {
        layer.createdAt = toInt(v);
      } else if (key == "reset_at") {
        if (!v.is_null()) layer.resetAt = toInt(v);
      } else if (key == "fresh_size") {
        layer.freshSize = toInt(v);
      } else {
        layer.extra[key] = v;
      }
    }
    r.layer = std::move(layer);
  }
  if (const json::value* s = data.if_contains("served")) r.served = s->as_bool();
  if (const json::value* a = data.if_contains("set_aside"); a != nullptr && a->is_array()) {
    for (const json::value& entry : a->as_array()) {
      if (!entry.is_object()) continue;
      const json::value* file = entry.as_object().if_contains("file");
      if (file == nullptr || !file->is_string() || !MatchAside(file->as_string())) continue;
      r.setAside.push_back(entry.as_object());
    }
  }
  if (const json::value* p = data.if_contains("publish"); p != nullptr && p->is_object()) {
    r.publish = p->as_object();
  }
  return r;
}

std::string EncodeState(const ClientRecord& record) {
  json::object o;
  o["layer"] = record.layer ? layerValue(*record.layer) : json::value(nullptr);
  o["policy"] = record.policy ? json::value(*record.policy) : json::value(nullptr);
  o["publish"] = record.publish ? json::value(*record.publish) : json::value(nullptr);
  o["served"] = record.served;
  json::array aside;
  for (const auto& a : record.setAside)
    aside.push_back(a);
  o["set_aside"] = std::move(aside);
  std::string out;
  writeValue(out, o, 0);
  return out;
}

json::object AsideEntry(int64_t at, std::string_view file, std::string_view image,
                        std::string_view reason) {
  json::object o;
  o["at"] = at;
  o["file"] = file;
  o["image"] = image;
  o["reason"] = reason;
  return o;
}

Result<Fd> OpenClientDir(int layersFd, const std::string& name, bool create) {
  if (create && ::mkdirat(layersFd, name.c_str(), 0700) < 0 && errno != EEXIST) {
    return Fail(Error(StrError(errno), errno));
  }
  Fd fd(::openat(layersFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Fail(Error("not a directory of its own (a link or a file)", ENOTDIR));
    }
    return Fail(Error(StrError(errno), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return Fail(Error(StrError(errno), errno));
  if (st.st_uid != 0 || (st.st_mode & 022)) return Fail(Error("not root's own directory", EPERM));
  return fd;
}

bool HasLayerFile(int dirFd) {
  struct stat st {};
  return ::fstatat(dirFd, std::string(kLayerFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

LoadedState LoadState(int layersFd, const std::string& name, std::string_view mac) {
  LoadedState loaded;
  auto dir = OpenClientDir(layersFd, name, false);
  if (!dir) {
    if (dir.error().sysErrno() != ENOENT) {
      velto::Log("cannot open the directory of {}: {}", mac, dir.error().message());
    }
    return loaded;
  }
  auto text = readState(dir->get());
  if (!text) {
    if (text.error().sysErrno() == ENOENT) {
      if (HasLayerFile(dir->get())) loaded.unreadable = fmt::format("{} is missing", kStateFile);
      return loaded;
    }
    loaded.unreadable = fmt::format("{} cannot be read ({})", kStateFile, text.error().message());
    return loaded;
  }
  std::string_view body = *text;
  if (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  json::parse_options options;
  options.max_depth = 900;
  boost::system::error_code ec;
  json::value data;
  try {
    data = json::parse(body, ec, {}, options);
  } catch (const std::exception& e) {
    loaded.unreadable = fmt::format("{} cannot be read ({})", kStateFile, e.what());
    return loaded;
  }
  if (ec) {
    loaded.unreadable = fmt::format("{} cannot be read ({})", kStateFile, ec.message());
    return loaded;
  }
  if (auto problem = StateProblem(data)) {
    loaded.unreadable = fmt::format("{} is not a client's state ({})", kStateFile, *problem);
    return loaded;
  }
  loaded.record = RecordFromState(data.as_object());
  return loaded;
}

Status SaveState(int layersFd, const std::string& name, const ClientRecord& record,
                 std::string& lastSaved) {
  std::string text;
  try {
    text = EncodeState(record);
  } catch (const std::exception& e) {
    return Fail(fmt::format("the state of {} cannot be written: {}", name, e.what()));
  }
  if (text == lastSaved) return {};
  auto dir = OpenClientDir(layersFd, name, true);
  if (!dir) return velto::unexpected(dir.error());
  if (auto s = WriteDurably(dir->get(), std::string(kStateFile), text); !s) return s;
  lastSaved = std::move(text);
  return {};
}

}  // namespace layers
