// Request lines into typed requests (see protocol.h; answers: answer.cc).
//
// The reader is Boost.JSON's parser with a handler that keeps only the
// top-level members. Before it runs, one pass over the line does what that
// parser would refuse but a request may hold: a line in UTF-16 or UTF-32
// becomes UTF-8, a byte order mark is dropped, NaN, Infinity and -Infinity
// become null and every number 0 (no request member is a number, and no
// exponent is then too large), and a lone surrogate, escaped or encoded,
// becomes U+FFFF with a note against the text it was in, so the checks can
// refuse it by name.
#include "services/velto-layers/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include <boost/json/basic_parser_impl.hpp>

#include "common/registry/naming.h"
#include "services/velto-layers/text.h"

namespace veltolayers {
namespace {

constexpr char32_t kLoneMark = 0xffff;

// The line ready for the parser, and for each of its texts (keys included)
// in document order whether it held a lone surrogate.
struct Prepared {
  std::string text;
  std::vector<bool> lone;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "\uXXXX" at line[at] ('\\' there), or -1.
int Escape16(std::string_view line, size_t at) {
  if (line.size() - at < 6 || line[at] != '\\' || line[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int d = HexDigit(line[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One code point of the line, surrogates in their 3-byte form included.
size_t DecodeWide(std::string_view line, size_t at, char32_t& cp) {
  if (line.size() - at >= 3 && static_cast<unsigned char>(line[at]) == 0xed) {
    auto b1 = static_cast<unsigned char>(line[at + 1]);
    auto b2 = static_cast<unsigned char>(line[at + 2]);
    if (b1 >= 0xa0 && b1 <= 0xbf && (b2 & 0xc0) == 0x80) {
      cp = 0xd000 | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
      return 3;
    }
  }
  return DecodeUTF8(line, at, cp);
}

bool IsSurrogate(char32_t cp) {
  return cp >= 0xd800 && cp <= 0xdfff;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `s` is exactly one JSON number.
bool IsNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && IsDigit(s[i]))
      ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A line in UTF-16 or UTF-32, told by its byte order mark or by where its
// first bytes are zero as JSON text allows, re-encoded in UTF-8 with lone
// surrogates kept in their 3-byte form; a line in UTF-8 unchanged (without
// its byte order mark). nullopt: the code units do not decode.
std::optional<std::string> Widen(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  size_t unit = 0;
  bool big = false;
  size_t skip = 0;
  if (b.starts_with(std::string_view("\0\0\xfe\xff", 4)) ||
      b.starts_with(std::string_view("\xff\xfe\0\0", 4))) {
    unit = 4, big = at(0) == 0, skip = 4;
  } else if (b.starts_with("\xfe\xff") || b.starts_with("\xff\xfe")) {
    unit = 2, big = at(0) == 0xfe, skip = 2;
  } else if (b.starts_with("\xef\xbb\xbf")) {
    return std::string(b.substr(3));
  } else if (b.size() >= 4 && at(0) == 0) {
    unit = at(1) != 0 ? 2 : 4, big = true;
  } else if (b.size() >= 4 && at(1) == 0) {
    unit = at(2) != 0 || at(3) != 0 ? 2 : 4, big = false;
  } else if (b.size() == 2 && (at(0) == 0 || at(1) == 0)) {
    unit = 2, big = at(0) == 0;
  } else {
    return std::string(b);
  }
  b.remove_prefix(skip);
  if (b.size() % unit != 0) return std::nullopt;
  auto read = [&](size_t i) {
    char32_t v = 0;
    for (size_t k = 0; k < unit; ++k)
      v |= static_cast<char32_t>(at(i + (big ? k : unit - 1 - k))) << (8 * (unit - 1 - k));
    return v;
  };
  std::string out;
  for (size_t i = 0; i < b.size(); i += unit) {
    char32_t v = read(i);
    if (unit == 2 && v >= 0xd800 && v <= 0xdbff && i + 2 < b.size()) {
      char32_t low = read(i + 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      }
    }
    if (v > 0x10ffff) return std::nullopt;
    AppendUTF8(out, v);
  }
  return out;
}

// nullopt: the line is not text.
std::optional<Prepared> Prepare(std::string_view raw) {
  auto wide = Widen(raw);
  if (!wide) return std::nullopt;
  std::string_view line = *wide;
  Prepared out;
  out.text.reserve(line.size() + 16);
  bool inText = false;
  for (size_t i = 0; i < line.size();) {
    if (inText && line[i] == '\\') {
      int v = Escape16(line, i);
      if (v >= 0xd800 && v <= 0xdbff) {
        int low = Escape16(line, i + 6);
        if (low >= 0xdc00 && low <= 0xdfff) {
          out.text.append(line.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (v >= 0xd800 && v <= 0xdfff) {
        AppendUTF8(out.text, kLoneMark);
        out.lone.back() = true;
        i += 6;
        continue;
      }
      // Any other escape is the parser's to judge; its second character
      // never ends the text.
      out.text.append(line.substr(i, std::min<size_t>(2, line.size() - i)));
      i += 2;
      continue;
    }
    if (!inText) {
      bool replaced = false;
      for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
        if (line.substr(i).starts_with(word)) {
          out.text += "null";
          i += word.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
      if (line[i] == '-' || IsDigit(line[i])) {
        // A number's value never matters; any exponent is fine.
        size_t end = line.find_first_not_of("0123456789eE.+-", i);
        std::string_view run = line.substr(i, end == std::string_view::npos ? end : end - i);
        out.text += IsNumber(run) ? std::string_view("0") : run;
        i += run.size();
        continue;
      }
    }
    char32_t cp;
    size_t n = DecodeWide(line, i, cp);
    if (n == 0) return std::nullopt;
    if (cp == '"') {
      inText = !inText;
      if (inText) out.lone.push_back(false);
    }
    if (IsSurrogate(cp)) {
      AppendUTF8(out.text, kLoneMark);
      if (inText) out.lone.back() = true;
    } else {
      out.text.append(line.substr(i, n));
    }
    i += n;
  }
  return out;
}

// A top-level member's value as the checks see it.
struct Member {
  bool isText = false;
  std::string text;
  bool lone = false;  // the text held a lone surrogate
};

// Keeps the top-level object's members; everything deeper is only counted.
class TopLevel {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  explicit TopLevel(const std::vector<bool>* lone) : lone_(lone) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    bool lone = nextText();
    if (depth_ == 1) {
      part_.append(s.data(), s.size());
      members_[key_] = Member{true, std::move(part_), lone};
      part_.clear();
      key_.clear();
    }
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    nextText();
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return scalar(); }
  bool on_uint64(uint64_t, string_view, error_code&) { return scalar(); }
  bool on_double(double, string_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool topIsObject() const { return topIsObject_; }
  const Member* find(const std::string& key) const {
    auto it = members_.find(key);
    return it == members_.end() ? nullptr : &it->second;
  }

 private:
  bool open(bool object) {
    if (depth_ == 0) topIsObject_ = object;
    if (depth_ == 1) members_[key_] = Member{};
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool scalar() {
    if (depth_ == 1) {
      members_[key_] = Member{};
      key_.clear();
    }
    return true;
  }
  bool nextText() {
    bool lone = next_ < lone_->size() && (*lone_)[next_];
    ++next_;
    return lone;
  }

  const std::vector<bool>* lone_;
  size_t next_ = 0;  // the next text's index in *lone_
  int depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;   // the top-level key whose value comes next
  std::string part_;  // a top-level text read so far
  std::map<std::string, Member> members_;
};

ErrorAnswer BadRequest(std::string text) {
  return {"bad-request", std::move(text)};
}

// Text of a member that must be a text free of NUL and lone surrogates.
const Member* Text(const TopLevel& req, const char* key) {
  const Member* m = req.find(key);
  return m != nullptr && m->isText ? m : nullptr;
}

velto::expected<std::string, ErrorAnswer> CheckImage(const TopLevel& req) {
  const Member* m = Text(req, "image");
  if (m == nullptr || m->text.empty() || m->text.find('\0') != std::string::npos) {
    return velto::unexpected(BadRequest("the request names no image"));
  }
  if (m->lone) {
    return velto::unexpected(
        ErrorAnswer{"image", fmt::format("image '{}' cannot be served: the name is not valid text",
                                         Printable(m->text))});
  }
  return m->text;
}

velto::expected<std::string, ErrorAnswer> CheckName(const TopLevel& req) {
  const Member* m = Text(req, "name");
  if (m == nullptr || m->lone || m->text.find('\0') != std::string::npos) {
    return velto::unexpected(
        ErrorAnswer{"name", "the image name is not a text of letters, digits, dot and dash"});
  }
  if (auto ok = registry::CheckImageName(m->text); !ok) {
    return velto::unexpected(ErrorAnswer{"name", Printable(ok.error().message())});
  }
  return m->text;
}

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kPrepare:
      return "prepare";
    case Op::kInfo:
      return "info";
    case Op::kPolicy:
      return "policy";
    case Op::kReset:
      return "reset";
    case Op::kPublish:
      return "publish";
    case Op::kForget:
      return "forget";
  }
  return "";
}

std::string_view PolicyName(Policy policy) {
  switch (policy) {
    case Policy::kKeep:
      return "keep";
    case Policy::kReset:
      return "reset";
    case Policy::kDefault:
      return "default";
  }
  return "";
}

namespace {

// A request line read; a disks request only when `everyClient`.
velto::expected<AnyRequest, ErrorAnswer> parseLine(std::string_view line, bool everyClient) {
  auto notJSON = [] { return velto::unexpected(BadRequest("the request is not JSON")); };
  auto prepared = Prepare(line);
  if (!prepared) return notJSON();
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<TopLevel> parser(options, &prepared->lone);
  boost::json::error_code ec;
  size_t used = 0;
  try {
    used = parser.write_some(false, prepared->text.data(), prepared->text.size(), ec);
  } catch (const std::exception&) {
    return notJSON();  // out of memory in the parser: no exception leaves here
  }
  if (ec || used != prepared->text.size()) return notJSON();
  const TopLevel& req = parser.handler();

  const Member* op = Text(req, "op");
  if (!req.topIsObject() || op == nullptr) {
    return velto::unexpected(BadRequest("the request names no op"));
  }
  if (everyClient && !op->lone && op->text == "disks") return DisksRequest{};
  Request r;
  constexpr Op kOps[] = {Op::kPrepare, Op::kInfo,    Op::kPolicy,
                         Op::kReset,   Op::kPublish, Op::kForget};
  auto known = std::find_if(std::begin(kOps), std::end(kOps),
                            [&](Op o) { return !op->lone && op->text == OpName(o); });
  if (known == std::end(kOps)) {
    return velto::unexpected(
        BadRequest(fmt::format("unknown op '{}'", FirstCharacters(Printable(op->text), 40))));
  }
  r.op = *known;
  const Member* mac = Text(req, "mac");
  if (mac == nullptr || !registry::isValidMAC(mac->text)) {
    return velto::unexpected(BadRequest("the request needs a client MAC address"));
  }
  r.mac = registry::CanonicalMAC(mac->text);
  switch (r.op) {
    case Op::kPolicy: {
      const Member* p = Text(req, "policy");
      std::string_view value = p != nullptr ? std::string_view(p->text) : "";
      if (value == "keep") {
        r.policy = Policy::kKeep;
      } else if (value == "reset") {
        r.policy = Policy::kReset;
      } else if (value == "default") {
        r.policy = Policy::kDefault;
      } else {
        return velto::unexpected(BadRequest("the policy must be 'keep', 'reset' or 'default'"));
      }
      break;
    }
    case Op::kPublish: {
      auto name = CheckName(req);
      if (!name) return velto::unexpected(name.error());
      r.name = std::move(*name);
      [[fallthrough]];
    }
    case Op::kPrepare: {
      auto image = CheckImage(req);
      if (!image) return velto::unexpected(image.error());
      r.image = std::move(*image);
      break;
    }
    default:
      break;
  }
  return AnyRequest(std::move(r));
}

}  // namespace

velto::expected<Request, ErrorAnswer> ParseRequest(std::string_view line) {
  auto any = parseLine(line, false);
  if (!any) return velto::unexpected(any.error());
  return std::get<Request>(std::move(*any));
}

velto::expected<AnyRequest, ErrorAnswer> ParseLine(std::string_view line) {
  return parseLine(line, true);
}

}  // namespace veltolayers
