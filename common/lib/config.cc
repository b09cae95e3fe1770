#include "common/lib/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "common/lib/utils.h"

namespace velto {
namespace {

// ---- the file ----

// The process-wide configuration reader: the file named by the first call
// with a path stays named for later calls.
struct Reader {
  std::mutex mu;
  std::string file;  // guarded by mu
};

Reader& TheReader() {
  static Reader reader;
  return reader;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// ---- a case-folded copy of the parsed document ----

// One parsed value with every table key lower-cased.
struct Node {
  enum class Kind { kInteger, kFloat, kBoolean, kString, kTable, kArray, kDate, kTime, kDateTime };
  Kind kind = Kind::kTable;
  int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::string text;                   // kString: the value; others: TOML display form
  std::map<std::string, Node> table;  // kTable
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Display(const toml::node& n) {
  std::ostringstream out;
  n.visit([&](const auto& v) { out << v; });
  return out.str();
}

Node Convert(const toml::node& n);

// Two spellings of one name that fold to the same key: tables merge key by
// key; otherwise the one written later in the file wins.
void MergeInto(Node& into, Node&& from) {
  if (into.kind == Node::Kind::kTable && from.kind == Node::Kind::kTable) {
    for (auto& [k, v] : from.table) {
      auto it = into.table.find(k);
      if (it == into.table.end()) {
        into.table.emplace(k, std::move(v));
      } else {
        MergeInto(it->second, std::move(v));
      }
    }
    return;
  }
  into = std::move(from);
}

Node ConvertTable(const toml::table& t) {
  // toml++ iterates keys sorted; fold them in document order instead.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [k, v] : t)
    entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  Node out;
  out.kind = Node::Kind::kTable;
  for (const auto& [k, v] : entries) {
    std::string key = Lower(k->str());
    Node value = Convert(*v);
    auto it = out.table.find(key);
    if (it == out.table.end()) {
      out.table.emplace(std::move(key), std::move(value));
    } else {
      MergeInto(it->second, std::move(value));
    }
  }
  return out;
}

Node Convert(const toml::node& n) {
  Node out;
  switch (n.type()) {
    case toml::node_type::table:
      return ConvertTable(*n.as_table());
    case toml::node_type::array:
      out.kind = Node::Kind::kArray;
      break;
    case toml::node_type::string:
      out.kind = Node::Kind::kString;
      out.text = n.as_string()->get();
      return out;
    case toml::node_type::integer:
      out.kind = Node::Kind::kInteger;
      out.integer = n.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = Node::Kind::kFloat;
      out.floating = n.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = Node::Kind::kBoolean;
      out.boolean = n.as_boolean()->get();
      break;
    case toml::node_type::date:
      out.kind = Node::Kind::kDate;
      break;
    case toml::node_type::time:
      out.kind = Node::Kind::kTime;
      break;
    default:
      out.kind = Node::Kind::kDateTime;
      break;
  }
  out.text = Display(n);
  return out;
}

const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::kInteger:
      return "integer";
    case Node::Kind::kFloat:
      return "float";
    case Node::Kind::kBoolean:
      return "boolean";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kTable:
      return "table";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kDate:
      return "date";
    case Node::Kind::kTime:
      return "time";
    case Node::Kind::kDateTime:
      return "date-time";
  }
  return "value";
}

std::string DisplayValue(const Node& n) {
  if (n.kind == Node::Kind::kTable) return "{...}";
  return n.text;
}

// ---- lenient conversion onto the record ----

std::string Unconvertible(const std::string& name, const char* want, const Node& n) {
  return fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", name,
                     want, KindName(n.kind), DisplayValue(n));
}

void DecodeInt(const std::string& name, const Node& n, int64_t& out,
               std::vector<std::string>& errors) {
  switch (n.kind) {
    case Node::Kind::kInteger:
      out = n.integer;
      return;
    case Node::Kind::kFloat: {
      double t = std::trunc(n.floating);
      // 2^63 itself is out of range; -2^63 is representable.
      if (std::isnan(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        errors.push_back(fmt::format("'{}' value {} is out of range for type 'int64'", name,
                                     FormatFloatPlain(n.floating)));
        return;
      }
      out = static_cast<int64_t>(t);
      return;
    }
    case Node::Kind::kBoolean:
      out = n.boolean ? 1 : 0;
      return;
    case Node::Kind::kString: {
      if (n.text.empty()) {
        out = 0;
        return;
      }
      auto v = ParseInteger(n.text);
      if (!v) {
        errors.push_back(fmt::format("cannot parse '{}' as int: {}", name, v.error().message()));
        return;
      }
      out = *v;
      return;
    }
    default:
      errors.push_back(Unconvertible(name, "int64", n));
  }
}

void DecodeText(const std::string& name, const Node& n, std::string& out,
                std::vector<std::string>& errors) {
  switch (n.kind) {
    case Node::Kind::kString:
      out = n.text;
      return;
    case Node::Kind::kInteger:
      out = std::to_string(n.integer);
      return;
    case Node::Kind::kFloat:
      out = FormatFloatPlain(n.floating);
      return;
    case Node::Kind::kBoolean:
      // One character, not a literal: GCC 12 at -O3 misreads the literal
      // assignment as an overlapping copy (-Wrestrict).
      out.assign(1, n.boolean ? '1' : '0');
      return;
    default:
      errors.push_back(Unconvertible(name, "string", n));
  }
}

void DecodeBool(const std::string& name, const Node& n, bool& out,
                std::vector<std::string>& errors) {
  switch (n.kind) {
    case Node::Kind::kBoolean:
      out = n.boolean;
      return;
    case Node::Kind::kInteger:
      out = n.integer != 0;
      return;
    case Node::Kind::kFloat:
      out = n.floating != 0;
      return;
    case Node::Kind::kString: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), n.text) != std::end(kTrue)) {
        out = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), n.text) != std::end(kFalse)) {
        out = false;
      } else {
        errors.push_back(fmt::format("cannot parse '{}' as bool: parsing {}: invalid syntax", name,
                                     QuoteText(n.text)));
      }
      return;
    }
    default:
      errors.push_back(Unconvertible(name, "bool", n));
  }
}

struct Field {
  const char* key;
  int64_t* integer = nullptr;
  std::string* text = nullptr;
  bool* boolean = nullptr;
};

void DecodeSection(const Node& root, const char* section, std::initializer_list<Field> fields,
                   std::vector<std::string>& errors) {
  auto it = root.table.find(section);
  if (it == root.table.end()) return;
  const Node& table = it->second;
  if (table.kind != Node::Kind::kTable) {
    errors.push_back(fmt::format("'{}' expected a map, got '{}'", section, KindName(table.kind)));
    return;
  }
  for (const Field& f : fields) {
    auto v = table.table.find(f.key);
    if (v == table.table.end()) continue;
    std::string name = fmt::format("{}.{}", section, f.key);
    if (f.integer != nullptr) {
      DecodeInt(name, v->second, *f.integer, errors);
    } else if (f.boolean != nullptr) {
      DecodeBool(name, v->second, *f.boolean, errors);
    } else {
      DecodeText(name, v->second, *f.text, errors);
    }
  }
}

Result<VeltoConfig> Decode(const Node& root) {
  VeltoConfig c;
  std::vector<std::string> errors;
  DecodeSection(root, "server",
                {{"listen_address", nullptr, &c.Server.ListenAddress},
                 {"tftp_port", &c.Server.TftpPort},
                 {"iscsi_port", &c.Server.IscsiPort}},
                errors);
  DecodeSection(root, "storage",
                {{"images_path", nullptr, &c.Storage.ImagesPath},
                 {"raid_level", &c.Storage.RaidLevel},
                 {"allow_block_devices", nullptr, nullptr, &c.Storage.AllowBlockDevices},
                 {"layers_path", nullptr, &c.Storage.LayersPath},
                 {"layer_policy", nullptr, &c.Storage.LayerPolicy}},
                errors);
  DecodeSection(root, "cache",
                {{"block_size", &c.Cache.BlockSize},
                 {"max_cache_gb", &c.Cache.MaxCacheGB},
                 {"eviction_policy", nullptr, &c.Cache.EvictionPolicy}},
                errors);
  DecodeSection(root, "network",
                {{"dhcp_mode", nullptr, &c.Network.DhcpMode},
                 {"tftp_root", nullptr, &c.Network.TftpRoot},
                 {"ipxe_script_url", nullptr, &c.Network.IpxeScriptURL},
                 {"wake_broadcast", nullptr, &c.Network.WakeBroadcast}},
                errors);
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    std::string text = fmt::format("{} error(s) decoding:\n", errors.size());
    for (const auto& e : errors)
      text += "\n* " + e;
    return Fail(text);
  }
  return c;
}

Result<Node> ParseToml(std::string_view content, std::string_view path) {
  try {
    toml::table doc = toml::parse(content, path);
    return ConvertTable(doc);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Fail(fmt::format("While parsing config: toml: line {}, column {}: {}", at.line,
                            at.column, e.description()));
  } catch (const std::exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()));
  }
}

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseInteger(std::string_view text) {
  auto syntax = [&] { return Fail(fmt::format("parsing {}: invalid syntax", QuoteText(text))); };
  auto range = [&] { return Fail(fmt::format("parsing {}: value out of range", QuoteText(text))); };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntax();
  }
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    char lc = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a' + 10);
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    if (overflow) continue;
    if (n > (limit - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoresOk(text)) return syntax();
  if (overflow) return range();
  if (negative) return n == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string FormatFloatPlain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<VeltoConfig> LoadConfig(const std::string& path) {
  Reader& reader = TheReader();
  std::string file;
  {
    std::lock_guard lock(reader.mu);
    if (!path.empty()) reader.file = path;
    file = reader.file;
  }
  if (file.empty()) return Fail(R"(Config File "config" Not Found in "[]")");
  auto content = ReadWholeFile(file);
  if (!content) return Fail(content.error());
  return ParseConfig(*content, file);
}

Result<VeltoConfig> ParseConfig(std::string_view content, std::string_view sourceName) {
  auto root = ParseToml(content, sourceName);
  if (!root) return Fail(root.error());
  return Decode(*root);
}

}  // namespace velto
